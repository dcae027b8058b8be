// Turns one `approvals:` entry into an approval channel of the factory's type.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "approval/approval_channel.hpp"
#include "util/yaml/value.hpp"

namespace kavo::approval {

class ApprovalChannelFactory {
 public:
  virtual ~ApprovalChannelFactory() = default;
  // The `type:` word the factory serves.
  virtual std::string_view type_name() const = 0;
  // `name` is the entry's name as the section decided it; `entry` the whole
  // entry, `type` and `name` included. An error is the reason in plain words.
  virtual std::expected<ApprovalChannelPtr, std::string> build(std::string name,
                                                               util::YamlValue entry) const = 0;
};

using ApprovalChannelFactoryPtr = std::shared_ptr<const ApprovalChannelFactory>;

}  // namespace kavo::approval
