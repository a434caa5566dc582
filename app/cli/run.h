// One command's run: its options, its output, the session with its bridge,
// the link to the hub, and the record its result reports. The command
// functions of the table (commands.cpp) work on it; cli.cpp does the
// opening steps once for all of them.
#pragma once

#include "app/cli/options.h"
#include "app/cli/output.h"
#include "app/core/bridges.h"
#include "app/core/link.h"
#include "app/core/record.h"
#include "app/core/session.h"
#include "app/core/sinks.h"
#include "app/core/text.h"
#include "app/identity/plan.h"
#include "app/identity/source.h"
#include "image/image_file.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shfw::cli {

// What the command functions use of the station core most.
using core::Exit;
using core::format;
using core::hex_address;
using core::plural;

class Run {
public:
    Run(const Options &options, Output &output);

    const Options &options;
    Output &output;
    core::BusSettings bus;
    core::Session session;
    core::HubLink link;
    core::UnitRecord record;
    std::optional<HubImage> image; // write, verify: the image, once read
    std::string image_file;        // where it is read from, when not where it was named
    bool several = false;          // the command runs on several bridges (this is the parent)
    std::vector<Setting> settings; // config: the settings in force
    std::string settings_file;     // config: the settings file read, or empty
    bool settings_locked = false;  // config: it says `locked = true`
    // write, station: what makes each unit its own (none: nothing does),
    // the list's serials in its order, and what hands the serials out.
    std::optional<identity::Plan> identity;
    std::vector<std::string> list_serials;
    std::shared_ptr<identity::SerialSource> serials;
    std::string list_file; // where the list is read from, when not where it was named

    // Ends the command: the error (on standard error, or its event), then
    // the result. A failure after a stop was asked for counts as stopped by
    // that signal.
    core::Exit fail(core::Exit exit, const std::string &message);
    core::Exit succeed(const std::string &message);

    // A station's slot: the record and the output begin again for the next
    // unit on the same bridge (its bridge, bus and image kept).
    void next_unit();

private:
    // The record as a command begins it, from the options.
    core::UnitRecord first_record() const;
};

// Where the options say a unit's record is kept (--report): a sink each,
// made anew for each caller (the command's output, a parent keeping the
// record of a worker that ended without its own).
core::Sinks record_sinks(const Options &options);

// A station's unit numbers from the record store the options name, under
// the station's name, continuing across its runs; none without a store (the
// station counts its units itself).
std::function<std::optional<std::size_t>(std::string &error)>
unit_numbers(const Options &options, const std::string &station);

// The opening steps (cli.cpp): the bridge opened, its port set up and
// reported; the loader's who-am-I and version asked and checked against
// --expect-whoami and --expect-loader-version. Exit::ok, or the status
// the run has ended with.
core::Exit open_bridge_of(Run &run, const core::BridgeEntry &bridge);
core::Exit identify_hub(Run &run);

// station (station.cpp): the station, and its worker on one bridge.
core::Exit station_command(Run &run);
core::Exit station_slot(Run &run);

// records (records.cpp): the record store asked.
core::Exit records_command(Run &run);

// write and verify (write.cpp): the plan of a dry run, and the command.
core::Exit dry_run(Run &run);
core::Exit write_or_verify(Run &run);

// Each unit its own (unit_identity.cpp): the plan the options ask for, read
// and checked before any bridge is opened (exit 2 for the options, 5 for
// the list; Exit::ok when there is none, or it is ready); the unit's serial
// and fields, kept or taken and patched into what its write sends, before
// its first block goes; the pool the plan draws from; and the record
// store's source of serials the options name (null without one).
core::Exit prepare_identity(Run &run);
core::Exit give_identity(Run &run, HubImage &sent);
identity::Pool pool_of(const Run &run);
// The unit's own fields of the record of a unit whose worker ended before
// it said which serial it took: the serial its taker (the record's run, slot
// and slot's unit, or index) took from the pool, if it took one.
void identity_taken_by(const Run &run, core::UnitRecord &record);
std::shared_ptr<identity::SerialSource> serial_source(const Options &options, std::string &error);

// Each command's step before any bridge is opened (read and check its
// image or its target; a dry run ends there): Exit::ok to go on, or the
// final status, already reported.
core::Exit prepare(Run &run);

// The read-back's target, refused before the bridge is opened when it is
// something other than a regular file (a named pipe, a device, a folder),
// or standard output when that is a terminal or carries the JSON events.
// (The workers of a run on several bridges each check their own file.)
core::Exit check_read_target(Run &run);

} // namespace shfw::cli
