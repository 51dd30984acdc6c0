#pragma once
// `tarvo-captures export ...`: the program's side of an export (files, terminal, exit status);
// the export itself is capture/dataset/export_run.

#include <span>
#include <string_view>

// Takes the arguments after "export"; returns the exit status: 0, 1 when anything was damaged,
// unreadable or unwritable, 2 for a usage error.
int export_command(std::span<const std::string_view> args);
