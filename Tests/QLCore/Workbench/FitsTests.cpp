/*
 * Checks the two places where a photo's corner fit is kept: a store of many fits in fits.json,
 * keyed by a hash of the pixels, and a single fit file beside the photo. The store tests write
 * fits.json in the fixture's data folder and then go through load, remember and recall, so they
 * depend on what that file holds at each step. The fit file tests follow a fit from build to text,
 * back through parse, and on to a photo that may differ in pixels or size.
 */
#include "QLCore/Workbench/Fits.hpp"
#include "QLCore/Workbench/WorkbenchFixture.hpp"

using nlohmann::json;
namespace Fits = qlcore::Fits;
namespace FitFile = qlcore::FitFile;

namespace qltest {

class FitsTest : public WorkbenchTest {};

TEST_F(FitsTest, FingerprintHashesHeightWidthThenPixels) {
    // The expected digests are fixed on purpose: if the hash changed, fits already stored under
    // the old keys would no longer be found.
    EXPECT_EQ(Fits::key(qlcore::RGBAImage(1, 1, 0)), "a6f67360ddc94770eabcb3ad0a3e9d4c9cda4cf2f1f340b344c26f03eaf79ad5");
    qlcore::RGBAImage wide(2, 1, {1, 2, 3, 255, 4, 5, 6, 255}, qlcore::sRGB());
    EXPECT_EQ(Fits::key(wide), "ded21be0dafca2c524b9140e8badcc5cbbb52163e671fa3e10194ca264e68fbf");
    // The same bytes as the wide image with the sides swapped; only the hashed dimensions keep the
    // two keys apart.
    qlcore::RGBAImage tall(1, 2, {1, 2, 3, 255, 4, 5, 6, 255}, qlcore::sRGB());
    EXPECT_NE(Fits::key(tall), Fits::key(wide));
}

TEST_F(FitsTest, RememberKeepsTheNewestFiveHundred) {
    json fits = json::object();
    for (int i = 0; i < 500; ++i)
        fits["k" + std::to_string(i)] = {{"corners", json::array()}, {"saved", 1000 + i}};
    // Leaves k1, saved at 1001, as the oldest, and shows that age is judged by "saved" and not by
    // the key's place in the file.
    fits["k0"]["saved"] = 5000;   // not the oldest any more
    ASSERT_TRUE(qlcore::writeJSON({{"version", 1}, {"fits", fits}}, data + "/fits.json"));
    const json corners = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};

    Fits::remember("k7", corners, 0.1, std::nullopt, std::nullopt, {40, 30});   // known: nothing removed
    EXPECT_EQ(Fits::load().size(), 500u);
    // A new key would make 501 entries, so one has to go, and that is k1.
    Fits::remember("new", corners, json::array({0.1, 0.1, 0.2, 0.2}), json("phone-iphone"), "/p/IMG_1.heic", {40, 30});
    json loaded = Fits::load();
    EXPECT_EQ(loaded.size(), 500u);
    EXPECT_FALSE(loaded.contains("k1"));   // the oldest "saved"
    EXPECT_TRUE(loaded.contains("k0"));
    EXPECT_TRUE(loaded.contains("k7"));
    // Only the file name of the photo's path is stored.
    EXPECT_EQ(loaded["new"]["photo"], "IMG_1.heic");
    EXPECT_EQ(loaded["new"]["size"], json({40, 30}));
    EXPECT_EQ(loaded["new"]["device"], "phone-iphone");
    // A missing device is stored as null, while a missing photo name leaves its key out.
    EXPECT_TRUE(loaded["k7"]["device"].is_null());
    EXPECT_FALSE(loaded["k7"].contains("photo"));
    EXPECT_EQ(readJSON(data + "/fits.json")["version"], 1);
}

TEST_F(FitsTest, RecallReadsNumericCorners) {
    json fits = {{"good", {{"corners", {{1, "2"}, {3, 4}, {5, 6}, {7, nullptr}}}, {"device", "x"}}},
                 {"three", {{"corners", {{1, 2}, {3, 4}, {5, 6}}}}},
                 {"flat", 3}};
    // Written without a version, which does not stop recall from reading it.
    ASSERT_TRUE(qlcore::writeJSON({{"fits", fits}}, data + "/fits.json"));
    auto good = Fits::recall("good");
    ASSERT_TRUE(good.has_value());
    // Numeric text becomes a number and a value that is no number is dropped, so [7, null] comes
    // back as [7]. Recall promises four corners but not two values in each.
    EXPECT_EQ((*good)["corners"], json({{1, 2.0}, {3, 4}, {5, 6}, {7}}));
    EXPECT_EQ((*good)["device"], "x");
    EXPECT_FALSE(Fits::recall("three").has_value());
    EXPECT_FALSE(Fits::recall("flat").has_value());
    EXPECT_FALSE(Fits::recall("missing").has_value());
    // A file that cannot be parsed loads as an empty store and raises no error.
    writeFile(data + "/fits.json", "{broken");
    EXPECT_EQ(Fits::load(), json::object());
}

TEST_F(FitsTest, BuildRoundsCornersAndChoosesVersion) {
    json fit = FitFile::build({{10.126, 20.004}, {0.125, 1}, {3, 4}, {5, 6}}, 0.12, std::nullopt, std::nullopt,
                              {4000, 3000}, "abc");
    EXPECT_EQ(fit["corners"][0], json({10.13, 20.0}));
    // Corners are rounded to two decimals. 0.125 is exact in binary and so a true tie, which goes
    // up to 0.13 and not to the even 0.12.
    EXPECT_EQ(fit["corners"][1][0], 0.13);
    EXPECT_EQ(fit["version"], 1);
    EXPECT_EQ(fit["kind"], "quillory-fit");
    EXPECT_TRUE(fit["device"].is_null());
    EXPECT_EQ(fit["photo"], json({{"name", ""}, {"size", {4000, 3000}}, {"key", "abc"}}));
    // Four separate radii need version 2; a single radius keeps version 1.
    json four = FitFile::build(fit["corners"], json::array({0.1, 0.1, 0.2, 0.2}), json("d"), "/a/IMG_1.heic",
                               {1, 1}, "k");
    EXPECT_EQ(four["version"], 2);
    EXPECT_EQ(four["photo"]["name"], "IMG_1.heic");
    EXPECT_EQ(FitFile::besidePhoto("/a/IMG_1.heic"), "/a/IMG_1.fit.json");
    // A fit that was built parses back.
    EXPECT_FALSE(FitFile::parse(four.dump()).second.has_value());
}

TEST_F(FitsTest, ParseRefusesWithItsMessages) {
    const json corners = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    // Builds a valid fit with the given keys replaced, or removed where the change is null, so
    // that each text differs from an accepted one only in what it tests.
    auto fit = [&](json changes) {
        json f = {{"kind", "quillory-fit"}, {"corners", corners}};
        for (auto& [k, v] : changes.items()) v.is_null() ? void(f.erase(k)) : void(f[k] = v);
        return f.dump();
    };
    // Version 2 is the highest accepted, also as the text "2", while 2.5, -1 and 3 are refused.
    // Version, radius and photo may be left out, and a photo that is not an object does not spoil
    // the fit.
    struct Case {
        std::string text;
        const char* message;   // nullptr: accepted
    } cases[] = {
        {"not json", "that file is not JSON"},
        {"[1]", "that file does not contain a fit"},
        {fit({{"kind", "other"}}), "that file is not a quillory fit — a fit is the .fit.json written next to a mockup you saved"},
        {fit({{"version", 2.5}}), "that fit has an invalid version"},
        {fit({{"version", "two"}}), "that fit has an invalid version"},
        {fit({{"version", -1}}), "that fit has an invalid version"},
        {fit({{"version", 3}}), "that fit was written by a newer version of quillory than this one"},
        {fit({{"corners", {{0, 0}, {1, 0}, {1, 1}}}}), "that fit does not carry four corners"},
        {fit({{"corners", {{0, 0, 1}, {1, 0}, {1, 1}, {0, 1}}}}), "that fit does not carry four corners"},
        {fit({{"corners", {{10, nullptr}, {1, 0}, {1, 1}, {0, 1}}}}), "that fit's corners are not numbers"},
        {fit({{"photo", {{"size", {100}}}}}), "that fit has invalid photograph dimensions"},
        {fit({{"photo", {{"size", {0, 10}}}}}), "that fit has invalid photograph dimensions"},
        {fit({{"radius_frac", {0.12}}}), "that fit has an invalid corner radius"},
        {fit({{"radius_frac", {0.1, -0.1, 0.1, 0.1}}}), "that fit has an invalid corner radius"},
        {fit({{"radius_frac", "wide"}}), "that fit has an invalid corner radius"},
        {fit({{"version", "2"}, {"corners", {{10, "20"}, {1, 0}, {1, 1}, {0, 1}}}}), nullptr},
        {fit({{"radius_frac", 0.12}, {"photo", "a name, not an object"}}), nullptr},
        {fit({{"radius_frac", {0.1, 0.1, 0.2, 0.2}}, {"photo", {{"name", "x"}}}}), nullptr},
    };
    for (const auto& c : cases) {
        auto [parsed, message] = FitFile::parse(c.text);
        if (c.message) {
            EXPECT_FALSE(parsed.has_value()) << c.text;
            EXPECT_EQ(message, c.message) << c.text;
        } else {
            EXPECT_FALSE(message.has_value()) << c.text << ": " << message.value_or("");
            ASSERT_TRUE(parsed.has_value());
            // Holds for the corner given as "20" too, so parse hands on converted numbers and not
            // the text it read.
            EXPECT_TRUE((*parsed)["corners"][0][1].is_number()) << c.text;
        }
    }
    // The cast picks the overload that takes a JSON pointer; a bare nullptr would not say which
    // one is meant.
    EXPECT_EQ(FitFile::parse(static_cast<const json*>(nullptr)).second, "that file does not contain a fit");
}

TEST_F(FitsTest, ApplyMatchesScalesOrReshapes) {
    auto fitFor = [](json photo) {
        return json({{"corners", {{100, 200}, {300, 200}, {300, 600}, {100, 600}}}, {"photo", photo}});
    };
    json made = fitFor({{"name", "IMG_1.heic"}, {"size", {4000, 3000}}, {"key", "K"}});

    // An equal key settles the match by itself: this fit carries no size, and the 10 by 10 photo
    // leaves the corners as they were.
    auto exact = FitFile::apply(fitFor({{"key", "K"}}), {10, 10}, std::string("K"));
    EXPECT_EQ(exact.match, "exact");
    EXPECT_EQ(exact.note, "This is the photograph the fit was made for.");
    EXPECT_EQ(exact.corners[0], (std::array<double, 2>{100, 200}));

    EXPECT_EQ(FitFile::apply(fitFor(json::object()), {10, 10}, std::nullopt).match, "unknown");
    auto same = FitFile::apply(made, {4000, 3000}, std::string("other"));
    EXPECT_EQ(same.match, "same-size");
    EXPECT_EQ(same.note, "Different pixels, same dimensions as IMG_1.heic — most likely the same photograph "
                         "exported again. Corners applied unchanged.");

    // Both sides shrink by the same factor, 2000 / 4000 = 1500 / 3000 = 0.5, so the corner (300,
    // 600) lands on (150, 300).
    auto scaled = FitFile::apply(made, {2000, 1500}, std::nullopt);
    EXPECT_EQ(scaled.match, "scaled");
    EXPECT_EQ(scaled.note, "IMG_1.heic was 4000x3000 and this is 2000x1500 — corners scaled by 0.500. "
                           "Worth checking at a corner.");
    EXPECT_EQ(scaled.corners[2], (std::array<double, 2>{150, 300}));

    // The factors now differ, 0.5 across and 1600 / 3000, about 0.533, down. Each axis uses its
    // own, which takes (300, 600) to about (150, 320).
    auto reshaped = FitFile::apply(made, {2000, 1600}, std::nullopt);
    EXPECT_EQ(reshaped.match, "reshaped");
    EXPECT_DOUBLE_EQ(reshaped.corners[2][0], 150);
    EXPECT_DOUBLE_EQ(reshaped.corners[2][1], 600 * (1600.0 / 3000.0));
    EXPECT_EQ(reshaped.note, "IMG_1.heic was 4000x3000 and this is 2000x1600 — a different SHAPE, not just a "
                             "different size, so this was probably cropped. The corners are stretched to fit and "
                             "will need correcting.");

    // The factors 1.00 and 1.01 are close enough to count as one scale and not as a new shape. The
    // note gives the width's factor, and without a stored name it speaks of "another photograph".
    auto nearly = FitFile::apply(fitFor({{"size", {100, 100}}}), {100, 101}, std::nullopt);
    EXPECT_EQ(nearly.match, "scaled");
    EXPECT_EQ(nearly.note, "another photograph was 100x100 and this is 100x101 — corners scaled by 1.000. "
                           "Worth checking at a corner.");

    EXPECT_EQ(FitFile::metadataInt(nullptr, 0), std::nullopt);
    // Above the largest signed 64-bit integer, about 9.22e18, so converting it would overflow; the
    // answer is no value.
    json big = 9.3e18;
    EXPECT_EQ(FitFile::metadataInt(&big, 0), std::nullopt);
}

}  // namespace qltest
