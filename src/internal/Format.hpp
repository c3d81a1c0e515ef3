// Formatting that does not depend on the process locale. An application may call setlocale;
// the library's own output (numbers in JSON, log lines, protocol text) keeps "." as the
// decimal point and no digit grouping. Defined in src/Io.cpp.
#pragma once

#include <Fendralix/Api.h>

#include <cstdarg>
#include <cstddef>
#include <locale.h>

namespace fendralix::internal {

// Makes the calling thread format in the C locale for the guard's lifetime, then puts the
// thread's previous locale back. Should the C locale object not be available, the thread's
// locale is left alone.
class CLocaleScope {
public:
    CLocaleScope();
    ~CLocaleScope();

    CLocaleScope(const CLocaleScope &) = delete;
    CLocaleScope &operator=(const CLocaleScope &) = delete;

private:
    locale_t previous_;
};

// vsnprintf / snprintf in the C locale: same results (the length the whole text needs, or a
// negative value on a formatting error).
int VformatC(char *buffer, size_t size, const char *format, va_list args) FX_PRINTF(3, 0);
int FormatC(char *buffer, size_t size, const char *format, ...) FX_PRINTF(3, 4);

// One formatted text of any length, in the C locale. Short texts stay on the stack; longer
// ones take a block from the system allocator, released with the object.
class FormattedText {
public:
    FormattedText() = default;
    ~FormattedText();

    FormattedText(const FormattedText &) = delete;
    FormattedText &operator=(const FormattedText &) = delete;

    // Formats; returns the text's length, or -1 when formatting fails or the text needs more
    // memory than there is. The text is valid until the object goes away or formats again.
    int Format(const char *format, va_list args) FX_PRINTF(2, 0);

    const char *Data() const { return data_; }

private:
    char inline_[512];
    char *heap_ = nullptr;
    const char *data_ = "";
};

}  // namespace fendralix::internal
