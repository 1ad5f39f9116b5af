// The quillmark executable. The launcher takes over this entry once it exists.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "quill_mark/service/desktop_bootstrap.hpp"

namespace {

// The backend role: quillmark --serve --port N --data-dir FOLDER, started by
// the launcher with its instance identity in the environment.
std::optional<int> serve_role(int argc, char** argv) {
    bool serve = false;
    int port = 5390;
    std::string data_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--serve") {
            serve = true;
        } else if (arg == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--data-dir" && i + 1 < argc) {
            data_dir = argv[++i];
        }
    }
    if (!serve) return std::nullopt;
    if (data_dir.empty() || port < 0 || port > 65535) {
        std::cerr << "usage: quillmark --serve --port PORT --data-dir FOLDER\n";
        return 2;
    }
    try {
        qm::desktop_bootstrap::run_backend(data_dir, port);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "Quillmark: " << error.what() << std::endl;
        return 2;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto code = serve_role(argc, argv)) return *code;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "quillmark " << QM_VERSION << "\n";
            return 0;
        }
    }
    std::cout << "quillmark " << QM_VERSION << "\n"
              << "usage: quillmark [--version | --serve --port PORT --data-dir FOLDER]\n"
              << "The launcher is not built yet.\n";
    return argc > 1 ? 2 : 0;
}
