// Dialogs from templates (resources/dialogs/<id>.dlg), data exchange,
// message boxes and the file and folder choosers.
#pragma once

#include <atomic>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/win/wnd.h"

// One dialog template.
struct DialogTemplate {
    struct Control {
        std::u16string text;
        int id = 0;
        std::u16string className;
        DWORD style = 0;
        DWORD exStyle = 0;
        RECT rc;  // dialog units
    };
    RECT rc;  // dialog units: x, y, x + cx, y + cy
    DWORD style = 0;
    DWORD exStyle = 0;
    std::u16string caption;
    std::u16string className;
    int fontPoints = 8;
    std::u16string fontFace = u"MS Shell Dlg";
    std::vector<Control> controls;
};

namespace qpwin {
// Parses template text; false with err ("line N: ...") on a fault.
bool ParseDialogTemplate(const std::string& text, DialogTemplate* out, std::string* err);
// Loads resources/dialogs/<id>.dlg; false with err when missing or bad.
bool LoadDialogTemplate(UINT id, DialogTemplate* out, std::string* err);
// Looks up a style name ("WS_CHILD", "BS_PUSHBUTTON", ...).
bool StyleByName(const std::string& name, DWORD* value);
}  // namespace qpwin

class CDataExchange;

class CDialog : public CWnd {
public:
    CDialog() = default;
    explicit CDialog(UINT templateId, CWnd* parent = nullptr)
        : m_nIDTemplate(templateId), m_pParentWnd(parent) {}
    ~CDialog() override;

    UINT m_nIDTemplate = 0;
    CWnd* m_pParentWnd = nullptr;

    // Modeless: creates the window from the template (shown when the
    // template has WS_VISIBLE). Modal: runs until EndDialog; -1 when the
    // template cannot be used.
    virtual BOOL Create(UINT templateId, CWnd* parent = nullptr);
    virtual INT_PTR DoModal();
    void EndDialog(int result);
    // EndDialog was called: a modal run is ending or has ended.
    bool EndRequested() const { return ended_.load(); }
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    virtual void DoDataExchange(CDataExchange* dx);
    BOOL UpdateData(BOOL save = TRUE);
    void MapDialogRect(LPRECT r) const;
    BOOL PreTranslateMessage(MSG* msg) override;
    BOOL IsModal() const { return modal_; }

    // Controls by id.
    void SetDlgItemText(int id, LPCTSTR text);
    void SetDlgItemText(int id, const std::u16string& text) { SetDlgItemText(id, text.c_str()); }
    int GetDlgItemText(int id, std::u16string& text) const;
    void SetDlgItemInt(int id, int value, BOOL isSigned = TRUE);
    UINT GetDlgItemInt(int id, BOOL* ok = nullptr, BOOL isSigned = TRUE) const;
    void CheckDlgButton(int id, UINT check);
    UINT IsDlgButtonChecked(int id) const;
    void CheckRadioButton(int first, int last, int check);
    int GetCheckedRadioButton(int first, int last) const;
    void GotoDlgCtrl(CWnd* ctrl);

    LRESULT HandleInitDialog(WPARAM, LPARAM);

protected:
    DECLARE_MESSAGE_MAP()
    LPCTSTR DefaultClassName() const override { return u"#32770"; }
    void PostNcDestroy() override;

private:
    bool CreateFromTemplate(UINT id, CWnd* parent, bool modal);
    // The dialog font lives as long as the dialog's window.
    void ReleaseFont();
    std::atomic<bool> modal_{false};
    std::atomic<bool> ended_{false};
    int result_ = 0;
    HFONT font_ = nullptr;
    int baseX_ = 6, baseY_ = 13;
};

// Data exchange between members and controls.
class CDataExchange {
public:
    CDataExchange(CDialog* dlg, BOOL save) : m_pDlgWnd(dlg), m_bSaveAndValidate(save) {}
    CDialog* m_pDlgWnd;
    BOOL m_bSaveAndValidate;
    int m_idLastControl = 0;
    // Stops the exchange: the control keeps the focus, UpdateData fails.
    [[noreturn]] void Fail();
};
struct DataExchangeFailure : std::runtime_error {
    DataExchangeFailure() : std::runtime_error("data exchange failed") {}
};

void DDX_Control(CDataExchange* dx, int id, CWnd& ctrl);
void DDX_Text(CDataExchange* dx, int id, std::u16string& value);
void DDX_Text(CDataExchange* dx, int id, int& value);
void DDX_Check(CDataExchange* dx, int id, int& value);
void DDX_Radio(CDataExchange* dx, int id, int& value);
void DDX_CBIndex(CDataExchange* dx, int id, int& index);
void DDX_LBIndex(CDataExchange* dx, int id, int& index);
void DDV_MinMaxInt(CDataExchange* dx, int value, int minVal, int maxVal);
void DDV_MaxChars(CDataExchange* dx, const std::u16string& value, int maxChars);

// Message boxes: shown on the user-interface thread whoever asks; the
// caller waits for the answer.
constexpr UINT MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_YESNOCANCEL = 0x3, MB_YESNO = 0x4,
               MB_ICONHAND = 0x10, MB_ICONERROR = 0x10, MB_ICONSTOP = 0x10,
               MB_ICONQUESTION = 0x20, MB_ICONEXCLAMATION = 0x30, MB_ICONWARNING = 0x30,
               MB_ICONASTERISK = 0x40, MB_ICONINFORMATION = 0x40, MB_TOPMOST = 0x40000;
int MessageBox(HWND owner, LPCTSTR text, LPCTSTR caption, UINT type);
int AfxMessageBox(LPCTSTR text, UINT type = MB_OK);
inline int AfxMessageBox(const std::u16string& text, UINT type = MB_OK) { return AfxMessageBox(text.c_str(), type); }

// File-open/save chooser.
constexpr DWORD OFN_READONLY = 0x1, OFN_OVERWRITEPROMPT = 0x2, OFN_HIDEREADONLY = 0x4,
                OFN_PATHMUSTEXIST = 0x800, OFN_FILEMUSTEXIST = 0x1000;
class CFileDialog {
public:
    // filter: "Text (*.txt)|*.txt|All (*.*)|*.*||"
    CFileDialog(BOOL open, LPCTSTR defExt = nullptr, LPCTSTR fileName = nullptr,
                DWORD flags = 0, LPCTSTR filter = nullptr, CWnd* parent = nullptr);
    INT_PTR DoModal();
    std::u16string GetPathName() const { return path_; }
    std::u16string GetFileName() const;
    std::u16string m_initialDir;
private:
    bool open_;
    std::u16string defExt_, fileName_, filter_, path_;
    CWnd* parent_;
};

// Folder chooser; true with the chosen folder in path.
bool BrowseForFolder(CWnd* owner, LPCTSTR title, std::u16string& path);
