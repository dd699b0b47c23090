// The QR picture of the live view's payment screen: a symbol a phone can read (its fixed
// patterns where a reader looks for them) and an SVG that draws exactly its dark modules.
#include "sim/qr_image.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

constexpr std::string_view kQris =
    "00020101021226410014ID.DEMO.PARKIR01199360000000000000042520475235303360540450005802ID5911"
    "LOKASI DEMO6007JAKARTA62140110TRX-0000016304A2A4";

// The 7x7 finder pattern with its top left module at (x, y): a dark ring, a light ring, a dark
// 3x3 core.
bool FinderAt(const sim::QrModules& m, int x, int y) {
  for (int dy = 0; dy < 7; ++dy) {
    for (int dx = 0; dx < 7; ++dx) {
      const int ring = std::max(std::abs(dx - 3), std::abs(dy - 3));
      if (m.At(x + dx, y + dy) != (ring != 2)) return false;
    }
  }
  return true;
}

TEST(QrImage, SymbolHasItsFixedPatterns) {
  for (const std::string_view payload : {std::string_view("A"), kQris}) {
    const auto m = sim::EncodeQr(payload);
    ASSERT_TRUE(m) << payload;
    ASSERT_GE(m->size, 21);
    EXPECT_EQ((m->size - 17) % 4, 0) << "a size of some version";
    EXPECT_EQ(m->dark.size(), static_cast<std::size_t>(m->size * m->size));
    EXPECT_TRUE(FinderAt(*m, 0, 0));
    EXPECT_TRUE(FinderAt(*m, m->size - 7, 0));
    EXPECT_TRUE(FinderAt(*m, 0, m->size - 7));
    EXPECT_FALSE(FinderAt(*m, m->size - 7, m->size - 7)) << "no finder at the fourth corner";
    // The timing patterns between the finders alternate, dark first.
    for (int i = 8; i < m->size - 8; ++i) {
      EXPECT_EQ(m->At(i, 6), i % 2 == 0) << "row 6, module " << i;
      EXPECT_EQ(m->At(6, i), i % 2 == 0) << "column 6, module " << i;
    }
    // The dark module beside the bottom left finder, in every symbol.
    EXPECT_TRUE(m->At(8, m->size - 8));
  }
  EXPECT_GT(sim::EncodeQr(kQris)->size, sim::EncodeQr("A")->size) << "longer payload, larger";
}

TEST(QrImage, NothingForAnEmptyOrOversizedPayload) {
  EXPECT_FALSE(sim::EncodeQr(""));
  EXPECT_FALSE(sim::EncodeQr(std::string(4000, 'x'))) << "beyond version 40 at level M";
  EXPECT_TRUE(sim::EncodeQr(std::string(2000, 'x')));
}

TEST(QrImage, SvgDrawsEveryDarkModuleOnceInsideAQuietZone) {
  const auto m = sim::EncodeQr(kQris);
  ASSERT_TRUE(m);
  const std::string svg = sim::QrSvg(*m);
  const int side = m->size + 8;
  EXPECT_NE(svg.find("viewBox=\"0 0 " + std::to_string(side) + " " + std::to_string(side) + "\""),
            std::string::npos)
      << svg.substr(0, 200);
  // Paint every run back into a grid: it must be the symbol, offset by the quiet zone.
  std::vector<int> painted(static_cast<std::size_t>(side * side), 0);
  const std::regex run("M(\\d+) (\\d+)h(\\d+)v1h-(\\d+)z");
  int runs = 0;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), run); it != std::sregex_iterator();
       ++it, ++runs) {
    const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), w = std::stoi((*it)[3]);
    ASSERT_EQ(w, std::stoi((*it)[4]));
    for (int i = 0; i < w; ++i)
      ++painted[static_cast<std::size_t>(y * side + x + i)];
  }
  ASSERT_GT(runs, 0);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const bool inside = x >= 4 && y >= 4 && x < side - 4 && y < side - 4;
      const int want = inside && m->At(x - 4, y - 4) ? 1 : 0;
      ASSERT_EQ(painted[static_cast<std::size_t>(y * side + x)], want) << x << "," << y;
    }
  }
}

}  // namespace
