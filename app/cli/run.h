// One command's run: its options, its output, the session with its bridge,
// the link to the hub, and the outcome its result reports. The command
// functions of the table (commands.cpp) work on it; cli.cpp does the
// opening steps once for all of them.
#pragma once

#include "app/cli/options.h"
#include "app/cli/output.h"
#include "app/station/bridges.h"
#include "app/station/link.h"
#include "app/station/record.h"
#include "app/station/session.h"
#include "app/station/text.h"
#include "image/image_file.h"

#include <optional>
#include <string>
#include <vector>

namespace shfw::cli {

// What the command functions use of the station core most.
using station::Exit;
using station::format;
using station::hex_address;
using station::plural;

class Run {
public:
    Run(const Options &options, Output &output);

    const Options &options;
    Output &output;
    station::BusSettings bus;
    station::Session session;
    station::HubLink link;
    station::Outcome outcome;
    std::optional<HubImage> image; // write, verify: the image, once read
    bool several = false;          // the command runs on several bridges (this is the parent)
    std::vector<Setting> settings; // config: the settings in force
    std::string station_file;      // config: the station file read, or empty

    // Ends the command: the error (on standard error, or its event), then
    // the result. A failure after a stop was asked for counts as stopped by
    // that signal.
    station::Exit fail(station::Exit exit, const std::string &message);
    station::Exit succeed(const std::string &message);

    // A station's slot: the record and the output begin again for the next
    // unit on the same bridge (its bridge, bus and image kept).
    void next_unit();

private:
    // The record as a command begins it, from the options.
    station::Outcome first_record() const;
};

// The opening steps (cli.cpp): the bridge opened, its port set up and
// reported; the loader's who-am-I and version asked and checked against
// --expect-whoami and --expect-loader-version. Exit::ok, or the status
// the run has ended with.
station::Exit open_bridge_of(Run &run, const station::BridgeEntry &bridge);
station::Exit identify_hub(Run &run);

// station (station.cpp): the station, and its worker on one bridge.
station::Exit station_command(Run &run);
station::Exit station_slot(Run &run);

// write and verify (write.cpp): the plan of a dry run, and the command.
station::Exit dry_run(Run &run);
station::Exit write_or_verify(Run &run);

// Each command's step before any bridge is opened (read and check its
// image or its target; a dry run ends there): Exit::ok to go on, or the
// final status, already reported.
station::Exit prepare(Run &run);

// The read-back's target, refused before the bridge is opened when it is
// something other than a regular file (a named pipe, a device, a folder),
// or standard output when that is a terminal or carries the JSON events.
// (The workers of a run on several bridges each check their own file.)
station::Exit check_read_target(Run &run);

} // namespace shfw::cli
