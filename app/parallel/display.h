// What a parallel run shows: a progress line per bridge redrawn in place on
// a terminal, and the summary, as a table or as one JSON object.
#pragma once

#include "app/parallel/hub.h"

#include <string>
#include <vector>

namespace shfw::parallel {

// One bridge's progress line, without a line end:
// "SIM00001  write    40/112  retries 0  writing".
std::string progress_line(const Hub &hub);

// The progress lines of every bridge, redrawn in place: the cursor goes back
// up over the `drawn` lines drawn before (ANSI cursor up), each line is
// cleared and written again. Returns the text to write; `drawn` becomes the
// number of lines now on screen.
std::string redraw(const std::vector<Hub> &hubs, std::size_t &drawn);

// The summary table: a line per hub with its serial, result, blocks,
// retries and seconds, then a line for each failed hub saying why, then the
// count of hubs that succeeded.
std::string summary_table(const std::vector<Hub> &hubs);

// The summary object for --json, without a line end:
// {"event":"summary","ok":...,"exit":0|6,"command":...,"hubs":N,"succeeded":S,
//  "failed":[{"serial","exit","message"}...],"results":[per hub],"seconds":T}.
std::string summary_json(const std::vector<Hub> &hubs, const std::string &command, double seconds);

// 0 when every hub succeeded, otherwise 6.
int parallel_exit(const std::vector<Hub> &hubs);

} // namespace shfw::parallel
