// The quillmark executable: the launcher's main with the process arguments.
#include "quill_mark/service/launcher.hpp"

int main(int argc, char** argv) { return qm::launcher::main(argc, argv); }
