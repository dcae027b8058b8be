// Pieces of request building that both wire formats share.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "llm/message.hpp"
#include "llm/provider.hpp"

namespace kavo::llm {

// The texts of a multimodal turn's text parts, joined with one line feed; images
// are never sent. Empty when there is no text part.
[[nodiscard]] std::string joined_text_parts(const std::vector<ContentPart>& parts);

// A first guess at the body's size, so that a long conversation is written into
// one buffer without regrowing it many times.
[[nodiscard]] std::size_t estimated_body_size(const ChatRequest& request);

}  // namespace kavo::llm
