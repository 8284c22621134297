// Closing and opening of binary (0/255) masks with OpenCV's elliptic structuring element, giving
// exactly cv::morphologyEx's answer (constant border with the default morphology border value)
// at a fraction of its cost: the generic kernel path of OpenCV visits every element of the ellipse.
#pragma once

#include <opencv2/core.hpp>

namespace ql {

// mask: 8-bit single-channel, every value 0 or 255; changed in place. op: cv::MORPH_CLOSE or
// cv::MORPH_OPEN; size: odd element side.
void binaryEllipseMorph(cv::Mat& mask, int op, int size);

// The calling thread's mask image for one pass (a band mask or Canny edges), kept between passes
// because touching freshly mapped pages costs more than the filters; released by
// releasePassScratch together with the morphology's own buffer.
cv::Mat& passMask();
void releasePassScratch();

}  // namespace ql
