// The quillmark executable. The launcher takes over this entry once it exists.
#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "quillmark " << QM_VERSION << "\n";
            return 0;
        }
    }
    std::cout << "quillmark " << QM_VERSION << "\n"
              << "usage: quillmark [--version]\n"
              << "The launcher and the local backend are not built yet.\n";
    return argc > 1 ? 2 : 0;
}
