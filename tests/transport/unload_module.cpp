// A library that the unload test loads and unloads: when it is unloaded,
// its static destructor runs the hook the test gave it, as a library's own
// destructor would stop its threads there (the dynamic loader holds its
// lock meanwhile).
namespace {

struct AtUnload {
    void (*hook)(void*) = nullptr;
    void* arg = nullptr;
    ~AtUnload() {
        if (hook) hook(arg);
    }
} g_atUnload;

}  // namespace

extern "C" __attribute__((visibility("default"))) void RunAtUnload(void (*hook)(void*), void* arg) {
    g_atUnload.hook = hook;
    g_atUnload.arg = arg;
}
