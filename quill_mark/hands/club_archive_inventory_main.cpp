/*
 * Passes the command line to the inventory and returns its exit status.
 */
#include "quill_mark/hands/club_archive_inventory.hpp"

int main(int argc, char** argv) { return qm::club_archive_inventory::run(argc, argv); }
