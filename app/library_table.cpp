/*
 * Loads the program's shared libraries with dlopen and fills the table of function pointers
 * through which they are called. An Init function loads one library through LoadFromProgramFolder,
 * keeps its handle and looks up its exports in list order; a Free function closes the handle and
 * sets the pointers back to null. Handles and table are process-wide state, so the small callers
 * at the end test a pointer before they use it.
 */
#include "app/library_table.h"

#include <dlfcn.h>

#include "appcore/app_config.h"
#include "appcore/text_helpers.h"
#include "platform/kernel.h"
#include "platform/text.h"

namespace LibraryEntryTable {
// The type comes from the function's declaration in the library's header; the :: picks that global
// function, not the pointer of the same name defined here.
#define QP_DEFINE_ENTRY(name) decltype(&::name) name = nullptr;
QP_VISTREL_EXPORTS(QP_DEFINE_ENTRY)
QP_HALCYRA_EXPORTS(QP_DEFINE_ENTRY)
QP_SONVARI_EXPORTS(QP_DEFINE_ENTRY)
#undef QP_DEFINE_ENTRY
zExtractInfoFn zExtractInfo = nullptr;
zExtractPreFn zExtractPre = nullptr;
zExtractWriteFn zExtractWrite = nullptr;
zExtractFinFn zExtractFin = nullptr;
zIsExtractOpenedFn zIsExtractOpened = nullptr;
}  // namespace LibraryEntryTable

namespace {

// A handle is set as soon as dlopen succeeds, before the exports are looked up.
void* g_vistrel = nullptr;
void* g_cadrillo = nullptr;
void* g_halcyra = nullptr;
void* g_sonvari = nullptr;

// The libraries link the transport library by its plain name. Loading it
// first from the program folder makes every later load use that copy,
// whatever the loader's search path says.
void PreloadTransport() {
    // Set before the attempt, so it is made once per process, even when the file is missing or
    // fails to load.
    static bool done = false;
    if (done) return;
    done = true;
    std::string path = platform::ProgramFolder() + "/libTrellan.so";
    if (platform::FileExists(platform::Utf8ToU16(path).c_str()))
        ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
}

// Only an absolute path inside the program folder: never a search.
// Unbinding clears the handle and the pointers, but the code stays mapped
// (RTLD_NODELETE): a transport thread that still holds a callback into a
// library, such as the clip server's listener, must never jump into
// unmapped memory.
void* LoadFromProgramFolder(const char* file) {
    PreloadTransport();
    std::string path = platform::ProgramFolder() + "/" + file;
    // RTLD_NOW makes an unresolved function fail the load here, not at its first call; RTLD_LOCAL
    // keeps the library's symbols from serving libraries loaded later.
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}

template <class Fn>
bool Lookup(void* module, const char16_t* name, Fn& out) {
    void* p = GetProcAddressW(module, name);
    if (!p) return false;
    out = reinterpret_cast<Fn>(p);
    return true;
}

}  // namespace

// Needs a local named module and a function returning bool around it. The adjacent literals join:
// for zInit they become u"zInit".
#define QP_LOOKUP(name) \
    if (!Lookup(module, u"" #name, LibraryEntryTable::name)) return false;
#define QP_CLEAR(name) LibraryEntryTable::name = nullptr;

bool InitVistrelLib() {
    if (g_vistrel) return false;
    g_vistrel = LoadFromProgramFolder(kVistrelFile);
    if (!g_vistrel) return false;
    void* module = g_vistrel;
    QP_VISTREL_EXPORTS(QP_LOOKUP)
    return true;
}

bool InitzExtractLib() {
    if (g_cadrillo) return false;
    g_cadrillo = LoadFromProgramFolder(kCadrilloFile);
    if (!g_cadrillo) return false;
    void* module = g_cadrillo;
    QP_CADRILLO_EXPORTS(QP_LOOKUP)
    return true;
}

bool InitHalcyraLib() {
    if (g_halcyra) return false;
    g_halcyra = LoadFromProgramFolder(kHalcyraFile);
    if (!g_halcyra) return false;
    void* module = g_halcyra;
    QP_HALCYRA_EXPORTS(QP_LOOKUP)
    return true;
}

bool InitSonvariLib() {
    if (g_sonvari) return false;
    g_sonvari = LoadFromProgramFolder(kSonvariFile);
    if (!g_sonvari) return false;
    void* module = g_sonvari;
    QP_SONVARI_EXPORTS(QP_LOOKUP)
    return true;
}

// The pointers are cleared even when nothing was loaded, so a second call does no harm.
void FreezExtractLib() {
    if (g_cadrillo) {
        ::dlclose(g_cadrillo);
        g_cadrillo = nullptr;
    }
    QP_CADRILLO_EXPORTS(QP_CLEAR)
}

void FreeHalcyraLib() {
    if (g_halcyra) {
        ::dlclose(g_halcyra);
        g_halcyra = nullptr;
    }
    QP_HALCYRA_EXPORTS(QP_CLEAR)
}

void FreeSonvariLib() {
    if (g_sonvari) {
        ::dlclose(g_sonvari);
        g_sonvari = nullptr;
    }
    QP_SONVARI_EXPORTS(QP_CLEAR)
}

#undef QP_LOOKUP
#undef QP_CLEAR

// These test the handle alone, so they are also true after a binding that stopped at a missing
// export.
bool VistrelLoaded() { return g_vistrel != nullptr; }
bool CadrilloLoaded() { return g_cadrillo != nullptr; }
bool HalcyraLoaded() { return g_halcyra != nullptr; }
bool SonvariLoaded() { return g_sonvari != nullptr; }

bool CallExtractPre(const exportlib::ExtractParam& plan) {
    return LibraryEntryTable::zExtractPre ? LibraryEntryTable::zExtractPre(plan) : false;
}

bool OpenNetPlay(const NetPlayParam& param, int netPlayKind, const uint8_t* mac6, const char* name32) {
    if (!LibraryEntryTable::zOpenEx) return false;
    // The relay fetches zNatConnect when it is called, so the network library need not be bound
    // yet when the play is opened.
    return LibraryEntryTable::zOpenEx(param, netPlayKind, RunMode, mac6, name32, &NatConnectRelay);
}

bool PlayMsg(int command, intptr_t p1, int p2, int p3, const char* text) {
    return LibraryEntryTable::zPlayMSG ? LibraryEntryTable::zPlayMSG(command, p1, p2, p3, text) : false;
}

int NatConnectRelay(const uint8_t* mac, const char* carId, uint8_t mode, VistrelTcpEventProc proc,
                    int* linkKind, int* transportError, int* errorCode, NetPlayParam param) {
    auto natConnect = LibraryEntryTable::zNatConnect;
    if (!natConnect) return -1;
    return natConnect(mac, carId, mode, proc, linkKind, transportError, errorCode, param);
}
