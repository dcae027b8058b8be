// The chain check of the command line: one stream's verdict, or every
// stream's (those whose rows are all gone but whose head remains included),
// reported line by line; any broken chain makes the whole check fail.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "cli/text_sink.hpp"
#include "events/store/event_store.hpp"

namespace kavo::cli {

boost::asio::awaitable<CommandResult> verify_chains(events::store::EventStorePtr store,
                                                    std::optional<std::string> stream,
                                                    WriteText write);

}  // namespace kavo::cli
