// The quillmark executable: the launcher's main with the process arguments.
// The launcher dispatches every role, the backend's --serve included.
#include "quill_mark/service/launcher.hpp"

int main(int argc, char** argv) { return qm::launcher::main(argc, argv); }
