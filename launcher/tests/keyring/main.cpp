// The key-store tests must run in an anonymous session keyring of their own. ctest starts
// them under "keyctl session -"; run by hand, the program puts itself there first.

#include <keyutils.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

bool in_own_session() {
    char* description = nullptr;
    if (keyctl_describe_alloc(KEY_SPEC_SESSION_KEYRING, &description) < 0)
        return false;
    // "type;uid;gid;perm;name": the login session keyring is named "_uid_ses.<uid>".
    std::string text(description);
    std::free(description);
    auto name = text.substr(text.rfind(';') + 1);
    return !name.starts_with("_uid_ses.");
}

} // namespace

int main(int argc, char** argv) {
    if (!in_own_session() && !std::getenv("VXR_KEYRING_TEST_NESTED")) {
        setenv("VXR_KEYRING_TEST_NESTED", "1", 1);
        // Resolved now: once keyctl runs, /proc/self/exe names keyctl.
        static char self[4096] = {0};
        if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
            return 2;
        std::vector<char*> args = {const_cast<char*>("keyctl"), const_cast<char*>("session"),
                                   const_cast<char*>("-"), self};
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("keyctl", args.data());
        std::fprintf(stderr, "cannot start keyctl: %s\n", std::strerror(errno));
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
