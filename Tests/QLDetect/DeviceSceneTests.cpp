// Drawn device photos (Devices.hpp) that the one-shot detection must answer within 1 % of the
// screen's diagonal without abstaining: some it found before its arbitration and descent took a
// screen's body, a desk sheet or a bar of content for the screen, and some whose answers those
// mends must leave alone. The sweep over many more is bench_detect_eval.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "Devices.hpp"
#include "Support/EnvScope.hpp"

namespace {

// One drawn scene and the reason it is in a table. Family and index alone fix the photo, so a
// change to the drawing code, even one more random number drawn, can turn a row into another
// picture that its text no longer describes.
struct Row {
    devices::Family family;
    int index;
    char const* what;
};

// The library calls take a bare pixel pointer with the columns and rows. cvtColor allocates a new
// image here, whose rows lie end to end, and the scene's own BGR photo stays as it was.
cv::Mat rgbaOf(devices::Scene const& s) {
    cv::Mat rgba;
    cv::cvtColor(s.bgr, rgba, cv::COLOR_BGR2RGBA);
    return rgba;
}

// Each starting fit's error against the screen, in pick order.
std::vector<double> fitErrors(devices::Scene const& s) {
    // Kept in a local variable so that the pixels outlive the call that reads them through the
    // pointer.
    cv::Mat rgba = rgbaOf(s);
    // take() copies the answer into a string and frees the library's text, and turns a null answer
    // into "{}". The parsed value is not const, so looking up missing candidates adds a null
    // member, the loop below runs zero times and the caller gets an empty list.
    nlohmann::json fits = nlohmann::json::parse(devices::take(ql_mvp_candidates_json_with_epoch(
        rgba.data, rgba.cols, rgba.rows, nullptr, nullptr, nullptr, 0, 0, 0, 0, INFINITY, ql_mvp_cancel_epoch())));
    std::vector<double> errors;
    // A candidate without four corners is skipped, so the errors keep the pick order but their
    // positions can differ from the candidates' own. Each error is a fraction of the screen's
    // diagonal, not a pixel count.
    for (auto const& c : fits["candidates"])
        if (auto q = devices::quadOf(c["corners"])) errors.push_back(devices::cornerError(*q, s.screen));
    return errors;
}

}  // namespace

// Each row must pass three separate demands: there is an answer with four corners, the corners are
// close enough, and the detection did not abstain. The first stops the test when it fails, as
// nothing after it could be read; the other two let the remaining rows run, so one run lists every
// scene that went wrong.
TEST(DetectDeviceScenes, OneShotFindsTheScreen) {
    // The guard needs a name: an unnamed temporary would be destroyed on this line, before any
    // detection ran.
    EnvScope cap("QUILLORY_DETECT_MAX", nullptr);
    using F = devices::Family;
    // A text that says "the same" refers to the row above it, so rows cannot be sorted or removed
    // without rewording their neighbours. The texts appear only in failure messages and have no
    // effect on the checks.
    Row const rows[] = {
        {F::colour, 8, "an even desk band beside a phone whose screen the edge search found in its body"},
        {F::lightOnLight, 1, "the same, light on light"},
        {F::photoLike, 6, "a photo on a laptop: the screen's edge contour runs into the picture's"},
        {F::notchIsland, 7, "a notched phone showing a photo"},
        {F::darkOnDark, 3, "kept: a dark laptop screen found by its tone band"},
        {F::tablet, 8, "kept: a tablet's screen inside the tone body, its rounded corners measured"},
        {F::blurJpeg, 7, "kept: a blurred laptop beside its keyboard deck"},
        {F::colour, 9, "kept: a laptop whose screen shares three sides with a band of its content"},
        {F::lightOnLight, 0, "every detector stopped at the bottom of a light screen's header bar"},
        {F::lightOnLight, 6, "the body's corners outranked the content below the header bar"},
        {F::colour, 5, "a light tablet's body, its screen inside at an even bezel"},
        {F::laptop, 7, "a light laptop's lid, its screen inside with a header bar"},
        {F::darkOnDark, 8, "kept: a dark laptop, whose chin and keyboard are no header bar"},
        {F::deskObject, 19, "a plate on the desk that both band detectors took beside a phone"},
        {F::lightOnLight, 17, "content below a header bar of the bezel's grey, the screen shown by the body"},
        {F::deskObject, 1, "kept: a dark tablet's screen, not the bezel above it"},
        {F::lightOnLight, 12, "content below a header bar of the side bezels' grey, unlike the top bezel's"},
        {F::lightOnLight, 27, "content below a header bar, the tilted phone's top bezel narrow"},
        {F::lightOnLight, 28, "content below a tinted header bar of the bezel's grey"},
        {F::lightOnLight, 70, "the same, the bar of the bezel's value in one colour plane"},
        {F::deskObject, 16, "the same on a light phone"},
        {F::colour, 20, "a tablet two detectors agreed on, a small plate on the desk beside it"},
        {F::laptop, 23, "the same beside a dark laptop"},
        {F::colour, 24, "a gradient band stopping short of the screen's bottom, its blob 3 px inside the top"},
        {F::contentCard, 18, "a phone whose edge search went down from the screen into the content round a card"},
        {F::photoLike, 11, "a card on a tablet's photo as well filled as the screen around it"},
        {F::tablet, 30, "the same, on a tablet showing icons"},
        {F::colour, 17, "a sheet on the desk a tenth the size of the phone whose round-cornered screen the edge search found"},
        {F::photoLike, 42, "a lit patch on a laptop's deck, small beside the lid whose screen its body shows"},
        {F::tablet, 43, "a dark tablet's tone band taking in its top bezel, the screen shown by the body"},
        {F::notchIsland, 16, "kept: the edge outline on the screen, past a screen found too far inside another body"},
        {F::steep, 23, "kept: the same on a tilted dark tablet"},
        {F::lightOnLight, 57, "a light phone's band taking in its side bezels below the header, the body's screen seconded"},
        {F::notchIsland, 52, "a dark notched phone's tone band over its top bezel, the edge search's screen in its body"},
        {F::photoLike, 18, "a dark phone's photo breaking the screen's edge outline into a line along its four sides"},
        {F::steep, 17, "the same on a steeply turned dark tablet"},
        {F::deskObject, 27, "the same on a dark laptop"},
        {F::blurJpeg, 58, "the same on a blurred dark tablet, the picture breaking half of one side"},
        {F::photoLike, 71, "the same on a dark tablet, a dark disc of the picture breaking most of one side"},
        {F::tablet, 37, "a dark tablet's two outlines, one tilted across the other's bottom side: no band of content"},
        {F::colour, 42, "a phone whose round-cornered screen the edge search found, a dark sheet a third its size apart"},
        {F::deskObject, 50, "a light phone its tone band found, a card on the desk a third its size"},
        {F::contentCard, 46, "the same, the phone showing a card"},
        {F::laptop, 14, "a laptop's keyboard deck as well filled as the screen above it"},
        {F::laptop, 36, "the same on a light laptop, a band of the content inside the screen"},
        {F::deskObject, 36, "the same beside a thing on the desk"},
        {F::steep, 26, "a turned phone, a patch of the desk the photo's border cuts off apart from it"},
        {F::deskObject, 65, "a sharp sheet two detectors agreed on, apart from a round phone whose body shows its screen"},
    };
    for (auto const& r : rows) {
        // The family's place in its enum is part of the random seed: tablet is 6, so its scene 8
        // starts from 6 x 1000003 + 8 x 7919 + 17 = 6063387. A family inserted before others would
        // change all the scenes of those after it.
        devices::Scene s = devices::make(r.family, r.index);
        cv::Mat rgba = rgbaOf(s);
        // The result member is copied out, because the parsed document is a temporary that ends
        // with this statement; a reference to the member would dangle.
        nlohmann::json result =
            nlohmann::json::parse(devices::take(ql_detect_json(rgba.data, rgba.cols, rgba.rows, 0, 0, 0)))["result"];
        // A null answer was read as "{}", so its result is null and stops the test here.
        ASSERT_TRUE(result.is_object()) << r.what;
        auto quad = devices::quadOf(result["corners"]);
        ASSERT_TRUE(quad) << r.what;
        // The worst corner counts. On a screen of 600 x 800 pixels the diagonal is 1000, so a
        // single corner 11 pixels off fails even when the other three are exact. The answer may
        // start at any corner, but it must run round the screen in the same direction as the true
        // one.
        EXPECT_LE(devices::cornerError(*quad, s.screen), 0.01) << r.what << ": " << s.about;
        // Good corners do not settle this, since an answer can carry a quad and still abstain. The
        // reason is looked up only when the check fails, and is empty if the answer has none.
        EXPECT_FALSE(result["abstained"].get<bool>()) << r.what << ": " << result.value("abstain_reason", "");
    }
}

// Without the line-segment model the starting fits keep the screen among the first three: the
// arbitrated screen, a screen plainly inside a body's outline that outranked it, and screens
// whose outline shows in colour only. No time budget: a busy machine must not cut the
// refinements that some of these screens come from.
TEST(DetectDeviceScenes, StartingFitsKeepTheScreen) {
    EnvScope cap("QUILLORY_DETECT_MAX", nullptr);
    using F = devices::Family;
    Row const rows[] = {
        {F::photoLike, 6, "the arbitrated screen of a laptop showing a photo"},
        {F::tablet, 4, "a light tablet's body outranked the screen inside it"},
        {F::lightOnLight, 3, "a light laptop's lid outranked its screen"},
        {F::deskObject, 8, "the content below a light phone screen's header bar outranked the screen"},
        {F::contentCard, 3, "a light grey phone on a pastel desk of its grey, a card on its screen"},
        {F::notchIsland, 2, "a dark phone showing a photo on a colourful desk"},
        {F::notchIsland, 3, "a light notched phone whose body only its colour tells from the desk"},
        {F::deskObject, 4, "a light phone showing a photo, on a sheet of its grey"},
        {F::steep, 4, "a light phone showing a photo, seen at 34 degrees"},
        {F::notchIsland, 12, "kept: colour outlines beside the detectors' screen would crowd it out"},
        {F::steep, 2, "kept: the same, at 30 degrees"},
        {F::photoLike, 31, "the screen inside a laptop's lid, nearer a refinement than a copy ranked above it"},
        {F::darkOnDark, 53, "a dark phone's raw contour outranked the refinement snapped to its screen"},
        {F::notchIsland, 116, "a light notched phone's body offered; the notch hid its screen's top edge"},
        {F::notchIsland, 98, "the same, the body a detector's outline below the content under the notch"},
    };
    // The scenes are drawn one at a time, and each large photo is released before the next is
    // made.
    for (auto const& r : rows) {
        devices::Scene s = devices::make(r.family, r.index);
        std::vector<double> errors = fitErrors(s);
        // The smallest error counts, whatever the candidate's place: errors of 0.3 and 0.004 pass
        // here. With no candidates, 1e9 makes the row fail with its message instead of reading
        // through the end of an empty list.
        EXPECT_LE(errors.empty() ? 1e9 : *std::min_element(errors.begin(), errors.end()), 0.01)
            << r.what << ": " << s.about;
    }
}

// The screen goes first here. (A test of its own, so that neither half runs for long in a
// sanitizer build.)
TEST(DetectDeviceScenes, StartingFitsPutTheScreenFirst) {
    EnvScope cap("QUILLORY_DETECT_MAX", nullptr);
    using F = devices::Family;
    // A scene listed here needs no row in the table above, because a first fit within the limit
    // also puts the smallest error within it.
    Row const first[] = {
        {F::colour, 13, "a small flat object on the desk beside the phone the detectors agreed on"},
        {F::colour, 23, "the same, a phone in landscape"},
        {F::lightOnLight, 17, "kept: content below a header bar, a corner a pixel outside the screen's outline"},
        {F::colour, 17, "a small flat object the arbitration abstained on, the phone's screen apart from it"},
        {F::lightOnLight, 45, "a laptop's lid, its screen inside, below an outline around the lid and its deck"},
        {F::photoLike, 35, "a phone's body, its screen inside, below an outline reaching past its bottom"},
        {F::photoLike, 32, "a refinement moved one side of the tablet's offered screen out to the body's edge"},
        {F::photoLike, 23, "the same, the bottom side of a phone's screen"},
        {F::lightOnLight, 24, "a refinement crossing the laptop's offered screen"},
        {F::contentCard, 56, "a margin of the offered screen's content is no screen inside it"},
        {F::deskObject, 33, "an outline past the offered screen's top, on to an object above the phone"},
        {F::deskObject, 50, "a small flat object ranked above the phone the arbitration abstained on"},
        {F::colour, 49, "the same, past coarse bands of the screen's content apart from the object"},
        {F::steep, 30, "a detector's raw contour ranked above the offered screen"},
        {F::contentCard, 35, "the arbitration offered the card, inside the screen seen in the phone's body"},
        {F::contentCard, 17, "the same, the tablet's body a raw contour"},
        {F::colour, 67, "a copy of the offered screen reaching past it, ranked above it"},
        {F::blurJpeg, 11, "a refinement moved two sides of the offered screen out to the body's corner"},
        {F::notchIsland, 27, "content below the notch's band, its corner a few pixels off the screen's side"},
        {F::notchIsland, 45, "a refinement of the offered screen snapped deep into its content"},
        {F::photoLike, 36, "a small object and its variant above the laptop screen the arbitration abstained on"},
        {F::steep, 38, "the screen seen in a phone's body, a raw contour of it the nearest other candidate"},
        {F::contentCard, 63, "the arbitration abstained on the card, the screen's colour outline around it"},
        {F::steep, 102, "the offered outline of a phone's body, its screen seen along the ends of its sides"},
    };
    for (auto const& r : first) {
        devices::Scene s = devices::make(r.family, r.index);
        std::vector<double> errors = fitErrors(s);
        // This has to stop the test, not just record a failure, because the next line reads the
        // first element and an empty list has none.
        ASSERT_FALSE(errors.empty()) << r.what;
        // Only the leading fit is judged: errors of 0.3 and 0.004 fail here, though they would
        // pass the test above.
        EXPECT_LE(errors[0], 0.01) << r.what << ": " << s.about;
    }
}
