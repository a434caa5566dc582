// What a parallel run shows: a progress line per bridge redrawn in place on
// a terminal, and the summary table.
#pragma once

#include "app/parallel/runner.h"

#include <string>
#include <vector>

namespace shfw::parallel {

// One bridge's progress line, without a line end:
// "#1 SIM00002  write    40/112  retries 0  write".
std::string progress_line(const HubRun &hub);

// The progress lines of every bridge, redrawn in place: the cursor goes back
// up over the `drawn` lines drawn before (ANSI cursor up), each line is
// cleared and written again. Returns the text to write; `drawn` becomes the
// number of lines now on screen.
std::string redraw(const std::vector<HubRun> &hubs, std::size_t &drawn);

// The summary table: a line per hub with its index, serial, result, blocks,
// retries and seconds, then a line for each hub that did not succeed saying
// why, then the count of hubs that succeeded.
std::string summary_table(const std::vector<HubRun> &hubs);

// Whether every hub succeeded (and there was one at least).
bool all_succeeded(const std::vector<HubRun> &hubs);

} // namespace shfw::parallel
