// Group accounts and the user stores.
#include "app/admin_dialogs/admin_dialogs.h"
#include "database/tables.h"
#include "lang/language.h"
#include "platform/text.h"

using lang::LangText;
using lang::LanguageKey;

namespace {
// Control ids by dialog: no prefix for CDialogUserMgr, GP for CDialogGroupAdd, UA for
// CDialogUserAdd and UM for CDialogUserModify. The numbers have to match the controls in the
// dialog templates, or a button no longer reaches its handler and a field reads as empty.
enum : int {
    IDC_GROUP_LIST = 16001, IDC_ADD_GROUP = 16006, IDC_DEL_GROUP = 16007, IDC_USER_LIST = 16000,
    IDC_CATEGORY_LIST = 16005, IDC_ADD_USER = 16002, IDC_DEL_USER = 16003, IDC_MODIFY_ADMIN = 16004,
    IDC_GP_NAME = 14500, IDC_GP_ACCOUNT = 14501, IDC_GP_PASSWORD = 14502, IDC_GP_OK = 14503, IDC_GP_CANCEL = 14504,
    IDC_UA_NAME = 26000, IDC_UA_PASSWORD = 26001, IDC_UA_CONFIRM = 26004, IDC_UA_OK = 26002, IDC_UA_CLOSE = 26003,
    IDC_UM_NAME = 27000, IDC_UM_OLD = 27001, IDC_UM_NEW = 27002, IDC_UM_CONFIRM = 27003, IDC_UM_OK = 19014,
    IDC_UM_CLOSE = 21043,
};

// A control the dialog does not have reads as empty text, so a check for an empty field refuses it
// just like a field left blank.
std::u16string Text(const CWnd* dlg, int id) {
    std::u16string s;
    if (const CWnd* w = dlg->GetDlgItem(id)) w->GetWindowText(s);
    return s;
}

// Clears out first because the dialogs load into the same member again after a change, and entries
// of the earlier load must not stay behind.
void LoadGroupList(bool databaseMode, std::vector<admin::GisGroupEntry>& out) {
    out.clear();
    if (databaseMode) admin::LoadGroupsFromDb(out);
    else admin::LoadGroupsFromIni(admin::GroupIniPath(), out);
}
}  // namespace

// ---- CDialogUserMgr -----------------------------------------------------------

BEGIN_MESSAGE_MAP(CDialogUserMgr, CAdminDialog)
    ON_BN_CLICKED(IDC_ADD_GROUP, OnAddGroup)
    ON_BN_CLICKED(IDC_DEL_GROUP, OnDelGroup)
    ON_BN_CLICKED(IDC_ADD_USER, OnAddUser)
    ON_BN_CLICKED(IDC_DEL_USER, OnDelUser)
    ON_BN_CLICKED(IDC_MODIFY_ADMIN, OnModifyAdmin)
    ON_LBN_SELCHANGE(IDC_CATEGORY_LIST, OnCategoryChange)
    ON_LBN_SELCHANGE(IDC_USER_LIST, OnUserListNotify)
END_MESSAGE_MAP()

CDialogUserMgr::CDialogUserMgr(bool databaseMode, admin::UserStore* const* stores, CWnd* parent)
    : CAdminDialog(2107, parent), DatabaseMode(databaseMode) {
    // Copies the four pointers, so the caller's array may go once the constructor returns, while
    // the stores themselves have to outlive the dialog. A null array leaves all four entries null.
    for (int i = 0; i < 4; ++i) stores_[i] = stores ? stores[i] : nullptr;
}

void CDialogUserMgr::DoDataExchange(CDataExchange* dx) {
    CAdminDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_GROUP_LIST, list);
    DDX_Control(dx, IDC_CATEGORY_LIST, categories_);
    DDX_Control(dx, IDC_USER_LIST, users_);
}

void CDialogUserMgr::LoadGroups() { LoadGroupList(DatabaseMode, groups); }

// Gives null for a category outside 0 to 3 as well as for a store that was passed as null, so a
// caller has to test the result or leave that to the dialog it opens.
admin::UserStore* CDialogUserMgr::Store(int category) const {
    return category >= 0 && category < 4 ? stores_[category] : nullptr;
}

// OnAddGroup and OnDelGroup call this directly as their refresh, so each step added here has to
// stand being repeated on a live window.
BOOL CDialogUserMgr::OnInitDialog() {
    // Run again after every change: the framework part only once.
    if (!GetSafeHwnd() || !columns_) CAdminDialog::OnInitDialog();
    SetDlgItemText(IDC_ADD_GROUP, LangText(LanguageKey::IDC_BUTTON_ADDGP));
    SetDlgItemText(IDC_DEL_GROUP, LangText(LanguageKey::IDC_BUTTON_DELGP));
    SetDlgItemText(IDC_ADD_USER, LangText(LanguageKey::IDC_BUTTON_ADDUSER));
    SetDlgItemText(IDC_DEL_USER, LangText(LanguageKey::IDC_BUTTON_DelUser));
    SetDlgItemText(IDC_MODIFY_ADMIN, LangText(LanguageKey::IDC_BUTTON_EDIT));
    // The account controls stay in the template and the message map but are hidden, which leaves
    // the group part in view.
    for (int id : {IDC_ADD_USER, IDC_DEL_USER, IDC_MODIFY_ADMIN, IDC_USER_LIST, IDC_CATEGORY_LIST})
        GetDlgItem(id)->ShowWindow(SW_HIDE);
    LoadGroups();
    ClearListColumns();
    list.SetExtendedStyle(LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    // The cleared view keeps one empty column: it becomes the first.
    list.InsertColumn(0, LangText(LanguageKey::IDC_STATIC_GPID_TEXT).c_str(), LVCFMT_LEFT, 150);
    list.DeleteColumn(1);
    list.InsertColumn(1, LangText(LanguageKey::IDC_STATIC_GPNM_TEXT).c_str(), LVCFMT_LEFT, 110);
    list.InsertColumn(2, LangText(LanguageKey::IDC_STATIC_GPPW_TEXT).c_str(), LVCFMT_LEFT, 110);
    // Set at the end of the first run, so that later runs skip CAdminDialog::OnInitDialog, which
    // would enter the dialog in the list of open dialogs a second time.
    columns_ = true;
    FillGroupList();
    list.ShowWindow(SW_SHOW);
    return TRUE;
}

// Deletes from the last column to the first so that the indexes still to go stay valid: with three
// columns, 2 and 1 go in the loop and 0 after it. Without this, a repeated OnInitDialog would add
// its columns to the old ones.
void CDialogUserMgr::ClearListColumns() {
    list.DeleteAllItems();
    for (int n = list.GetColumnCount(); n > 1; --n) list.DeleteColumn(n - 1);
    list.DeleteColumn(0);
}

void CDialogUserMgr::FillGroupList() {
    list.DeleteAllItems();
    for (size_t i = 0; i < groups.size(); ++i) {
        const int row = list.InsertItem(int(i), platform::Utf8ToU16(groups[i].GroupName).c_str());
        list.SetItemText(row, 1, platform::Utf8ToU16(groups[i].GisACC).c_str());
        // The password is never shown: a fixed mask says only that one is set.
        list.SetItemText(row, 2, u"********");
        // Ties the row to its index in groups, which OnDelGroup reads back to find the GisID.
        // After groups is reloaded or reordered, the list has to be filled again.
        list.SetItemData(row, DWORD_PTR(i));
    }
}

// The add dialog stores the new group itself, so the result of DoModal is not needed and the list
// is read again even after a cancel.
void CDialogUserMgr::OnAddGroup() {
    CDialogGroupAdd add(DatabaseMode, this);
    add.DoModal();
    OnInitDialog();
}

void CDialogUserMgr::OnDelGroup() {
    std::vector<int> rows;
    // The search starts behind the row it is given, so -1 begins at row 0. The rows come out in
    // ascending order, on which the reversed walk below relies.
    for (int r = list.GetNextItem(-1, LVNI_SELECTED); r >= 0; r = list.GetNextItem(r, LVNI_SELECTED)) rows.push_back(r);
    if (rows.empty()) return;
    // From the highest row down: in the file every removal renumbers only
    // the groups behind it, so the ids still to remove stay valid.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const size_t i = size_t(list.GetItemData(*it));
        if (i >= groups.size()) continue;
        if (DatabaseMode) DeleteGroupById(groups[i].GisID);
        else admin::DeleteGroupFromIni(admin::GroupIniPath(), groups[i].GisID);
    }
    // Until here groups still holds the entries and ids from before the removals. Reading it again
    // brings it in step with the storage before another action uses an id.
    OnInitDialog();
}

void CDialogUserMgr::OnAddUser() {
    const int category = categories_.GetCurSel();
    if (category < 0) return;
    // The store may be null here; the dialog tests it when OK is pressed, shows its message and
    // closes.
    CDialogUserAdd add(category, Store(category), this);
    add.DoModal();
    FillGroupList();
}

void CDialogUserMgr::OnDelUser() {
    const int category = categories_.GetCurSel();
    if (category < 0) return;
    const int row = list.GetNextItem(-1, LVNI_SELECTED);
    if (row < 0) {
        AdminBox(this, LangText(LanguageKey::IDS_STRING355));
        return;
    }
    const std::u16string name = list.GetItemText(row, 0);
    if (name == u"Administrator") {
        AdminBox(this, LangText(LanguageKey::IDS_STRING352));
        return;
    }
    admin::UserStore* store = Store(category);
    // A missing store and a failed Remove end in the same message, and the list is then left as it
    // was.
    if (!store || !store->Remove(platform::U16ToUtf8(name))) {
        AdminBox(this, LangText(LanguageKey::IDS_STRING353));
        return;
    }
    FillGroupList();
}

void CDialogUserMgr::OnModifyAdmin() {
    const int category = categories_.GetCurSel();
    if (category < 0) return;
    CDialogUserModify modify(category, Store(category), u"Administrator", this);
    modify.DoModal();
    FillGroupList();
}

void CDialogUserMgr::OnCategoryChange() {
    const int category = categories_.GetCurSel();
    users_.ResetContent();
    if (category >= 0 && size_t(category) < groups.size())
        users_.AddString(platform::Utf8ToU16(groups[size_t(category)].GisACC).c_str());
    FillGroupList();
}

void CDialogUserMgr::OnUserListNotify() { FillGroupList(); }

// ---- CDialogGroupAdd ----------------------------------------------------------

BEGIN_MESSAGE_MAP(CDialogGroupAdd, CAdminDialog)
    ON_BN_CLICKED(IDC_GP_OK, OnOkButton)
    ON_BN_CLICKED(IDC_GP_CANCEL, CloseDialog)
END_MESSAGE_MAP()

CDialogGroupAdd::CDialogGroupAdd(bool databaseMode, CWnd* parent)
    : CAdminDialog(2128, parent), DatabaseMode(databaseMode) {}

BOOL CDialogGroupAdd::OnInitDialog() {
    CAdminDialog::OnInitDialog();
    LoadGroupList(DatabaseMode, groups);
    // Pairs of control id and text key. The bare numbers are template controls that no handler
    // here refers to.
    const std::pair<int, LanguageKey> texts[] = {
        {14509, LanguageKey::IDC_STATIC_GPNOTICE_TEXT}, {14505, LanguageKey::IDC_STATIC_GPID_TEXT},
        {14506, LanguageKey::IDC_STATIC_GPNM_TEXT},     {14507, LanguageKey::IDC_STATIC_GPPW_TEXT},
        {IDC_GP_OK, LanguageKey::IDC_BUTTON_GPOK},      {IDC_GP_CANCEL, LanguageKey::IDC_BUTTON_GPCEL},
    };
    for (const auto& t : texts) SetDlgItemText(t.first, LangText(t.second));
    GetDlgItem(14508)->ShowWindow(SW_HIDE);
    return TRUE;
}

// The field checks run in order and the first that fails decides the message, so an empty name
// hides an empty account. The password length counts UTF-16 units: 8 pass, 9 are refused, and a
// character outside the basic plane counts as two.
void CDialogGroupAdd::OnOkButton() {
    const std::u16string name = Text(this, IDC_GP_NAME), account = Text(this, IDC_GP_ACCOUNT),
                         password = Text(this, IDC_GP_PASSWORD);
    // Holds a valid key from the start, so it cannot show by itself whether a check failed;
    // refused carries that.
    LanguageKey refusal = LanguageKey::IDS_STRING601;
    bool refused = true;
    if (name.empty()) refusal = LanguageKey::IDS_STRING601;
    else if (account.empty()) refusal = LanguageKey::IDS_STRING602;
    else if (password.empty()) refusal = LanguageKey::IDS_STRING603;
    else if (password.size() > 8) refusal = LanguageKey::IDS_STRING604;
    else refused = false;
    if (!refused) {
        // Names and accounts already in use are found by AddGroup and come back as result codes,
        // so they are reported after the call through the same refusal path as the field checks.
        const int result = admin::AddGroup(DatabaseMode, admin::GroupIniPath(), name, account, password);
        LoadGroupList(DatabaseMode, groups);
        if (result == admin::GROUP_NAME_USED) refusal = LanguageKey::IDS_STRING605, refused = true;
        else if (result == admin::GROUP_ACCOUNT_USED) refusal = LanguageKey::IDS_STRING606, refused = true;
        else if (result != admin::GROUP_ADDED) {
            // A full table or a write that failed: nothing was added.
            AdminBox(this, u"Add Group fail!");
            CloseDialog();
            return;
        }
    }
    if (refused) AdminBox(this, LangText(refusal));
    // Reached after a refusal too: the dialog closes once the message is answered, and the entries
    // have to be typed again in a new one.
    CloseDialog();
}

// ---- CDialogUserAdd -----------------------------------------------------------

BEGIN_MESSAGE_MAP(CDialogUserAdd, CAdminDialog)
    ON_BN_CLICKED(IDC_UA_OK, OnOkButton)
    ON_BN_CLICKED(IDC_UA_CLOSE, CloseDialog)
END_MESSAGE_MAP()

CDialogUserAdd::CDialogUserAdd(int category, admin::UserStore* store, CWnd* parent)
    : CAdminDialog(2117, parent), category_(category), store_(store) {}

BOOL CDialogUserAdd::OnInitDialog() {
    CAdminDialog::OnInitDialog();
    const std::pair<int, LanguageKey> texts[] = {
        {14002, LanguageKey::IDC_STATIC_ID},  {14003, LanguageKey::IDC_STATIC_PW},
        {26005, LanguageKey::IDC_PW_CONFIRM}, {IDC_UA_OK, LanguageKey::IDC_BTN_OK},
        {IDC_UA_CLOSE, LanguageKey::IDC_BTN_CLOSE},
    };
    for (const auto& t : texts) SetDlgItemText(t.first, LangText(t.second));
    return TRUE;
}

// Errors the operator can correct (empty name, unequal passwords, a refused Add) leave the dialog
// open with its entries. An unusable category or store closes it, since no other input would help.
void CDialogUserAdd::OnOkButton() {
    const std::u16string name = Text(this, IDC_UA_NAME), password = Text(this, IDC_UA_PASSWORD);
    if (name.empty()) {
        AdminBox(this, LangText(LanguageKey::IDS_STRING356));
        return;
    }
    if (password != Text(this, IDC_UA_CONFIRM)) {
        AdminBox(this, LangText(LanguageKey::IDS_STRING357));
        // Just the confirmation is cleared; the name and the first password stay for another try.
        SetDlgItemText(IDC_UA_CONFIRM, u"");
        return;
    }
    if (category_ < 0 || category_ > 3 || !store_) {
        AdminBox(this, LangText(LanguageKey::IDS_STRING358));
        CloseDialog();
        return;
    }
    // The store works on UTF-8 and its record fields are 32 bytes long, so room is measured in
    // bytes, not characters: an accented letter such as é takes two.
    if (!store_->Add(platform::U16ToUtf8(name), platform::U16ToUtf8(password))) {
        AdminBox(this, LangText(LanguageKey::IDS_STRING358));
        return;
    }
    CloseDialog();
}

// ---- CDialogUserModify --------------------------------------------------------

BEGIN_MESSAGE_MAP(CDialogUserModify, CAdminDialog)
    ON_BN_CLICKED(IDC_UM_OK, OnOkButton)
    ON_BN_CLICKED(IDC_UM_CLOSE, CloseDialog)
END_MESSAGE_MAP()

CDialogUserModify::CDialogUserModify(int category, admin::UserStore* store, std::u16string userName, CWnd* parent)
    : CAdminDialog(2118, parent), category_(category), store_(store), name_(std::move(userName)) {}

BOOL CDialogUserModify::OnInitDialog() {
    CAdminDialog::OnInitDialog();
    SetDlgItemText(IDC_UM_NAME, name_);
    const std::pair<int, LanguageKey> texts[] = {
        {14002, LanguageKey::IDC_STATIC_ID},         {27005, LanguageKey::IDC_STATIC_OLD_PW},
        {27006, LanguageKey::IDC_STATIC_NEW_PW},     {27004, LanguageKey::IDC_NEW_PW_CONFIRM},
        {IDC_UM_OK, LanguageKey::IDC_BTN_OK},        {IDC_UM_CLOSE, LanguageKey::IDC_BTN_CLOSE},
    };
    for (const auto& t : texts) SetDlgItemText(t.first, LangText(t.second));
    return TRUE;
}

void CDialogUserModify::OnOkButton() {
    const std::u16string oldPw = Text(this, IDC_UM_OLD), newPw = Text(this, IDC_UM_NEW);
    // Compared before the store is touched, so a mistyped new password never reaches
    // ChangePassword.
    if (newPw != Text(this, IDC_UM_CONFIRM)) {
        AdminBox(this, LangText(LanguageKey::IDS_STRING357));
        SetDlgItemText(IDC_UM_CONFIRM, u"");
        return;
    }
    // Categories 0 to 2 pass. Anything else, or a null store, shows the message and closes the
    // dialog, as retyping could not change it.
    if (category_ < 0 || category_ > 2 || !store_) {
        AdminBox(this, LangText(LanguageKey::IDS_STRING359));
        CloseDialog();
        return;
    }
    // The account is name_ from the constructor, not the text of the name field, so whatever that
    // field shows has no influence on which password changes. A refusal leaves the dialog open.
    if (!store_->ChangePassword(platform::U16ToUtf8(name_), platform::U16ToUtf8(oldPw), platform::U16ToUtf8(newPw))) {
        AdminBox(this, LangText(LanguageKey::IDS_STRING360));
        return;
    }
    CloseDialog();
}
