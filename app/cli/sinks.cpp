// The sinks the options name: where every unit's record is kept.
#include "app/cli/run.h"

#include <memory>

namespace shfw::cli {

core::Sinks record_sinks(const Options &options) {
    core::Sinks sinks;
    if (!options.report.empty()) {
        sinks.add(std::make_unique<core::ReportFile>(options.report));
    }
    return sinks;
}

} // namespace shfw::cli
