// Turns one `approvals:` entry into an approval channel of the factory's type.
#pragma once

#include "approval/approval_channel.hpp"
#include "plugin/registry.hpp"

namespace kavo::approval {

using ApprovalChannelFactory = plugin::PluginFactory<ApprovalChannel>;
using ApprovalChannelFactoryPtr = plugin::PluginFactoryPtr<ApprovalChannel>;

}  // namespace kavo::approval
