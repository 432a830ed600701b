// A QApplication for the whole test run (offscreen under CTest).
#include <QApplication>

#include <gtest/gtest.h>

namespace {
// Creates the run's QApplication before the first test and deletes it after the last. The argument
// count and array are static because QApplication refers to them for as long as it lives.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "display_tests";
        static char* argv[] = {name, nullptr};
        if (QApplication::instance() == nullptr) app_ = new QApplication(argc, argv);
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

private:
    QApplication* app_ = nullptr;
};
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);
}  // namespace
