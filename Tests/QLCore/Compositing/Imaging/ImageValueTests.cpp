/*
 * Checks that copies of an image share pixels until one is written, that a fill leaves alpha
 * opaque, and that errors keep their text, kind and optional path.
 */
#include <gtest/gtest.h>

#include "QLCore/Compositing/Imaging/Image.hpp"

using namespace qlcore;

TEST(RGBAImage, FillSetsAlphaOpaqueAndIsSRGB) {
    RGBAImage img(3, 2, 7);
    ASSERT_EQ(img.byteCount(), 24u);
    for (std::size_t i = 0; i < img.byteCount(); ++i) EXPECT_EQ(img.data()[i], i % 4 == 3 ? 255 : 7);
    EXPECT_TRUE(img.colorSpace->isSRGB());
}

TEST(RGBAImage, CopiesShareUntilWritten) {
    RGBAImage a(2, 2, 0);
    RGBAImage b = a;
    EXPECT_TRUE(a.sharesPixelsWith(b));
    // mutableData must give b pixels of its own before it returns the pointer; otherwise this
    // write would show in a too.
    b.mutableData()[0] = 9;
    EXPECT_FALSE(a.sharesPixelsWith(b));
    EXPECT_EQ(a.data()[0], 0);
    EXPECT_EQ(b.data()[0], 9);
}

TEST(QLError, CasesCarryTheirText) {
    auto p = QLError::pathed("could not read image", "/x.png");
    EXPECT_STREQ(p.what(), "could not read image");
    EXPECT_EQ(p.path(), std::optional<std::string>("/x.png"));
    EXPECT_EQ(QLError::busy("b").kind(), QLError::Kind::busy);
    EXPECT_FALSE(QLError::message("m").path().has_value());
}
