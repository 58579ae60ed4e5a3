// The stored cover payload: kind, size and signature checks, and the exact stored text.
#include "catalogue/poster_payload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keldo::catalogue {
namespace {

const std::string kPngMagic("\x89PNG\r\n\x1a\n", 8);
const std::string kJpegMagic("\xff\xd8\xff", 3);

std::string png_of(std::size_t size) {
  std::string bytes = kPngMagic;
  bytes.resize(size, 'x');
  return bytes;
}

TEST(PosterPayload, EncodesTheTypeAsGivenAndTheBase64Bytes) {
  auto text = encode_poster_payload("image/png", kPngMagic);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"(["image/png","iVBORw0KGgo="])");
  // The type is judged on its main part but kept as passed in.
  text = encode_poster_payload("IMAGE/JPEG; charset=x", kJpegMagic + "abc");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"(["IMAGE/JPEG; charset=x","/9j/YWJj"])");
  EXPECT_TRUE(encode_poster_payload(CoverImage{"image/png", png_of(786'432)}));
}

TEST(PosterPayload, Refusals) {
  struct Case {
    std::string type;
    std::string bytes;
  };
  const std::vector<Case> cases{
      {"image/png", png_of(786'433)},
      {"image/png", ""},
      {"image/jpeg", kPngMagic},
      {"image/bmp", "BM...."},
      {"text/html", kPngMagic},
      {"", kPngMagic},
  };
  for (const auto& c : cases) {
    auto r = encode_poster_payload(c.type, c.bytes);
    ASSERT_FALSE(r) << c.type << " " << c.bytes.size();
    EXPECT_EQ(r.error().internal, "Invalid poster payload");
  }
}

}  // namespace
}  // namespace keldo::catalogue
