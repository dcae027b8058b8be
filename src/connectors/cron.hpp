// The cron connector: a message at every occurrence of a schedule in the
// process's local time, and a pipeline request when the entry names one.
#pragma once

#include <expected>
#include <string>

#include "connectors/inbound_records.hpp"
#include "connectors/plugin.hpp"
#include "plugin/registry.hpp"
#include "util/cron/schedule.hpp"

namespace kavo::connectors {

// The factory's own checks, in order, after the record was read: `inputs` and
// `content` together, a pipeline with neither, then the expression. Yields the
// schedule or the text of the InvalidConfig error.
[[nodiscard]] std::expected<util::CronSchedule, std::string> check_cron_config(
    const CronConfig& config);

[[nodiscard]] plugin::PluginFactoryPtr<InboundConnector> cron_factory();

}  // namespace kavo::connectors
