// Loading a system library by name: its functions bound to typed pointers, and
// a missing library or function refused with the library and package named.
#include "vesk/support/shared_library.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vesk::support {
namespace {

TEST(SupportSharedLibrary, BindsAFunctionThatCanBeCalled) {
    // The second argument is the Debian package, which an error would name as the thing to
    // install.
    const SharedLibrary library = SharedLibrary::open("libc.so.6", "libc6");
    // The pointer type comes from the declared function, so the call below is checked against the
    // real signature.
    decltype(&::strlen) length = nullptr;
    library.bind(length, "strlen");
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("four"), 4u);
    EXPECT_EQ(library.name(), "libc.so.6");
}

// Both failures raise the same exception type, one from open and the other from bind. The first
// case never reaches bind, because open has already thrown.
TEST(SupportSharedLibrary, MissingLibraryOrFunctionNamesWhatToInstall) {
    struct Case {
        const char* what;
        std::string library;
        const char* symbol;  // null: the library itself is missing
        std::string expectedStart;
    };
    const Case cases[] = {
        {"missing library", "libvesk-absent.so.1", nullptr, "Could not load the library libvesk-absent.so.1 ("},
        {"missing function", "libc.so.6", "vesk_absent_function", "The library libc.so.6 lacks the function vesk_absent_function ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            const SharedLibrary library = SharedLibrary::open(c.library, "vesk-test-package");
            if (c.symbol != nullptr) {
                void (*function)() = nullptr;
                library.bind(function, c.symbol);
            }
            // Reached only when nothing was thrown; FAIL then leaves the test, so later cases do
            // not run.
            FAIL() << "no error";
        } catch (const SharedLibraryUnavailable& failure) {
            EXPECT_EQ(failure.library(), c.library);
            EXPECT_EQ(failure.package(), "vesk-test-package");
            // rfind with position 0 matches only at the start. The text after the opening bracket
            // is left unchecked.
            EXPECT_EQ(failure.detail().rfind(c.expectedStart, 0), 0u) << failure.detail();
            EXPECT_EQ(failure.remediation(), "Install the Debian package vesk-test-package, then retry.");
            // what() is the detail and the remediation joined by one space, so a caller that
            // prints only what() still shows both.
            EXPECT_EQ(std::string(failure.what()), failure.detail() + " " + failure.remediation());
        }
    }
}

}  // namespace
}  // namespace vesk::support
