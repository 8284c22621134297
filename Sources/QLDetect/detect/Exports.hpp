// Helpers shared by the exported functions: answer texts in malloc blocks and the error object.
#pragma once

#include <string>

namespace ql {

// A malloc copy of text with its NUL; when that allocation fails, a malloc'd {"error":"out of
// memory"} if that still fits, else null.
char* answerText(std::string const& text) noexcept;
// {"error": message} as an answer text.
char* errorText(char const* message) noexcept;
// The error answer of the exception being handled; call only inside a catch block.
char* currentErrorText() noexcept;
// The cap on the working image's shorter side from QUILLORY_DETECT_MAX; 0 turns shrinking off.
double detectionCap();

}  // namespace ql
