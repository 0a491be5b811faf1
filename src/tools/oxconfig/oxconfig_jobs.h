#pragma once
// oxconfig's commands for the stand-in scheduler:
//   job add PATH                                schedule the job stored under PATH
//   job status NAME STATUS                      set a job's status (0..4)
//   audit add NAME STATUS AUTHOR [START [END]]  add an audit entry (status 5..10)
//   audit clear [AUTHOR]                        remove an author's entries (all without)
// Returns false on bad usage; a refused operation throws OxException with its code.
#include <string>
#include <vector>

bool OxConfigJobCommand(const std::vector<std::string>& args);
