// The colour mapping of the screen where the terminal has 256 colours only.
#include <gtest/gtest.h>

#include "cli/observe/screen.hpp"

namespace kavo::cli::observe {
namespace {

TEST(Screen, NearestPaletteEntry) {
  struct Case {
    std::uint8_t r, g, b;
    int index;
  };
  const Case cases[] = {
      {40, 55, 90, 237},  // the selection background: gray 58 beats gray 68 and every cube entry
      {0, 0, 0, 16},      // cube black comes before the grays
      {255, 255, 255, 231}, {255, 0, 0, 196}, {95, 135, 175, 67}, {128, 128, 128, 244},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nearest_palette_index(c.r, c.g, c.b), c.index)
        << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
}

}  // namespace
}  // namespace kavo::cli::observe
