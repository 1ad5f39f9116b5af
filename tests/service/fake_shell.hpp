#pragma once
// The test binary doubles as a stand-in for the native desktop shell: started
// with QM_FAKE_SHELL set, it runs that script instead of the tests.
//
// Steps, separated by ";":
//   frames=N          read N status frames from standard input
//   until-state=S     read frames until one whose status has state S
//   eof               read frames until standard input ends
//   cancel            write the cancel action for the --instance-id and
//                     --data-identity of its own command line
//   raw               write QM_FAKE_SHELL_LINES verbatim
//   until-kind=K      read recovery frames until one of kind K
//   until-recovery-state=S, until-phase=P
//                     read recovery frames until a status with state S
//                     or phase P
//   send=A@G          write the recovery command A with generation G, its
//                     identities taken from the command line and the ids
//                     of the last catalog, preview or completion read
//                     ("preview_backup-unlisted", "apply-typo",
//                     "apply-forged", "reopen-forged" and "cancel-foreign"
//                     vary them)
//   handoff=D         write the recovery hand-over of dataset D for the
//                     --instance-id and --data-identity of its command line
//   pause=MS          sleep
// Started with --offline-recovery-stdin and QM_FAKE_SHELL_RECOVERY set, it
// runs that script instead and records under QM_FAKE_SHELL_RECORD with
// ".recovery" appended.
//   close-out         close standard output
//   exit=N            exit with status N
// Every frame read is appended, one per line, to QM_FAKE_SHELL_RECORD, and
// the command line to QM_FAKE_SHELL_RECORD with ".args" appended.

#include <string>
#include <vector>

#include "quill_mark/core/process.hpp"

namespace qm::testing {

// The test binary's own path.
std::string test_binary();

// A process spec that starts the fake shell with `script`, the given
// arguments after the program, pipes on both standard streams and its
// records under `record`.
core::ProcessSpec fake_shell_spec(const std::string& script, const std::vector<std::string>& args,
                                  const std::string& record, const std::string& lines = {});

// The environment entries that make a started copy of the test binary run
// the fake shell.
std::vector<std::string> fake_shell_environment(const std::string& script, const std::string& record,
                                                const std::string& lines = {});

}  // namespace qm::testing
