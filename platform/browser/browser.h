// The browser control of the window layer (over Qt WebEngine) and the script
// holder of the page it shows.
//
// The program drives a page by calling the page's JavaScript functions with
// text arguments; the arguments travel JSON-encoded, never pasted into
// script text. A call runs later on the page: its success and result come
// back to a callback on the user-interface thread.
//
// The page talks to the program with "app:..." texts. Only a page of the
// program's own page folder (<program folder>/utilities/dep) gets the bridge
// that carries them: it loads qwebchannel.js's QWebChannel and calls
// bridge.navigate("app:..."); the browser hands the text to the host's
// navigation hook like any navigation the page makes. A page from anywhere
// else gets no bridge, and a call that still reached it is dropped.
//
// User-interface thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/afxwin.h"

namespace qpbrowser {

struct BrowserState;

// Result of a page function: ok is false when no page is loaded, the page
// has no function of that name, or the function threw. value is the
// function's result as text ("" for none).
using ScriptResult = std::function<void(bool ok, const std::u16string& value)>;

// The folder whose pages get the bridge (default: the program folder's
// utilities/dep). Pages below it, by their canonical path, count.
void SetTrustedPageFolder(const std::string& folder);
std::string TrustedPageFolder();
// True when the address is a local page below the trusted folder.
bool IsTrustedPage(const std::u16string& address);

}  // namespace qpbrowser

// The browser control. Either made as a child window of its own (Create) or
// put into a window already bound from a dialog template (CreateBrowser).
class CExplorer1 : public CWnd {
public:
    CExplorer1();
    ~CExplorer1() override;

    BOOL Create(const RECT& r, CWnd* parent, UINT id);
    // Puts the browser into this window, which must exist (after
    // DDX_Control or SubclassDlgItem). The browser fills the window.
    BOOL CreateBrowser();
    bool HasBrowser() const;

    // Navigates to a local file path or an address ("https://...",
    // "file:///..."). The bridge is given only to a trusted local page.
    void Navigate(const std::u16string& address);
    // The address of the page shown (empty: none).
    std::u16string LocationURL() const;
    // The page can take calls: it finished loading, or (a page of the
    // program's own) it spoke through the bridge before its images ended
    // loading.
    bool DocumentReady() const;
    // The page shown now has the bridge.
    bool BridgeGiven() const;
    // Gives the keyboard focus to the page.
    void FocusBrowser();
    // Paints the window now only while it has no browser. The page's view
    // paints itself whenever the engine has drawn a new frame, so painting
    // its host at once shows nothing new; and where the view is composed
    // by the graphics hardware, each such paint sends the whole top-level
    // window to the screen again (with a fleet reporting, a marker move is
    // followed by one of these several hundred times a second).
    void UpdateWindow();

    // Hooks of the host window. OnBeforeNavigate gets every address the page
    // navigates its main frame to and every text it sends through the
    // bridge; returning true cancels a navigation. OnDocumentComplete runs
    // when a page finished loading (ok false: it failed).
    std::function<bool(const std::u16string& url)> OnBeforeNavigate;
    std::function<void(const std::u16string& url, bool ok)> OnDocumentComplete;

    // Calls window[name](args...) on the page. False at once when no page is
    // loaded; otherwise done (when given) gets the outcome later.
    bool CallFunction(const std::u16string& name, const std::vector<std::u16string>& args,
                      qpbrowser::ScriptResult done = {});

    std::shared_ptr<qpbrowser::BrowserState> State() const { return state_; }

private:
    std::shared_ptr<qpbrowser::BrowserState> state_;
};

// The script holder of one page: calls page functions of the browser it is
// attached to. Holds no page of its own; a holder whose browser is gone
// behaves as one with no document.
class CWebPage {
public:
    CWebPage() = default;
    explicit CWebPage(CExplorer1* browser) { SetDocument(browser); }

    // Attaches the holder to the page of a browser (null: detaches).
    void SetDocument(CExplorer1* browser);
    // A page is attached and loaded.
    bool HasDocument() const;

    bool CallPageFunction(const std::u16string& fn);
    bool CallPageFunction1(const std::u16string& fn, const std::u16string& a);
    bool CallPageFunction2(const std::u16string& fn, const std::u16string& a, const std::u16string& b);
    bool CallPageFunctionResult(const std::u16string& fn, const std::u16string& a, qpbrowser::ScriptResult done);
    bool CallPageFunctionArgs(const std::u16string& fn, const std::vector<std::u16string>& args);
    // The core of the others.
    bool InvokeScript(const std::u16string& fn, const std::vector<std::u16string>& args,
                      qpbrowser::ScriptResult done = {});

private:
    std::weak_ptr<qpbrowser::BrowserState> page_;
};
