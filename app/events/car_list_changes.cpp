#include "app/events/car_list_changes.h"

#include "app/events/event_common.h"
#include "fleet/car_registry.h"
#include "platform/text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qpevents {
namespace {

using Clock = std::chrono::steady_clock;

struct Queue {
    std::mutex mu;
    std::vector<CarListChange> pending;
    std::unordered_map<std::string, size_t> lastOfCar;  // car -> index of its last pending change
    bool due = false;  // an apply message or the timer is on its way
    Clock::time_point lastApply{};
};
// Never destroyed: network and counter threads post into it, and one that
// is still running while the process exits must not find it torn down.
Queue& Q() {
    static Queue* q = new Queue;
    return *q;
}

// Whether `next` may replace `last`, the last pending change of the same
// car (or, for list-wide changes, the last pending change of all).
bool Replaces(const CarListChange& last, const CarListChange& next) {
    if (last.kind != next.kind) return false;
    switch (next.kind) {
    case CarListChange::Status: return last.online == next.online && last.value == next.value;
    case CarListChange::Offline:
    case CarListChange::Caption:
    case CarListChange::OnlineCount:
    case CarListChange::ResetRows:
    case CarListChange::Redraw:
    case CarListChange::Fence: return true;  // the car's latest position is the one to check
    case CarListChange::Add: return false;  // the first add of a car is the one that counts
    }
    return false;
}

void EnqueueLocked(Queue& q, CarListChange&& c) {
    if (!q.pending.empty()) {
        size_t at = q.pending.size();
        if (!c.car.empty()) {
            auto it = q.lastOfCar.find(c.car);
            if (it != q.lastOfCar.end()) at = it->second;
        } else if (q.pending.back().car.empty()) {
            at = q.pending.size() - 1;
        }
        if (at < q.pending.size() && Replaces(q.pending[at], c)) {
            c.marker = std::max(c.marker, q.pending[at].marker);
            q.pending[at] = std::move(c);
            return;
        }
    }
    if (!c.car.empty()) q.lastOfCar[c.car] = q.pending.size();
    q.pending.push_back(std::move(c));
}

// Rows of the list by car. Read from the list once and kept in step with
// the rows the batches add and move, so a batch asks the list window for
// one row per car it touches, not for every row. A report with events moves
// its car's row to the top, shifting the rows above it: a move renumbers
// those rows' slots, it does not index them again. The list may also change
// between batches by other means (a car deleted, rows cleared): a row found
// is checked to hold its car, and a count that differs, a row that holds
// another car or a car not found makes the finder read the list again, at
// most once per batch.
class RowFinder {
public:
    void Begin(const CListBoxEx& list) {
        if (list_ != &list || list.GetCount() != int(order_.size())) built_ = false;
        list_ = &list;
        freshThisBatch_ = false;
    }
    int Find(const std::string& car) {
        if (!built_) Build();
        auto it = index_.find(car);
        if (it != index_.end() && (freshThisBatch_ || Holds(it->second->row, car))) return it->second->row;
        if (freshThisBatch_) return -1;
        Build();
        it = index_.find(car);
        return it == index_.end() ? -1 : it->second->row;
    }
    void Inserted(int row, const std::string& car) {
        if (!built_) Build();
        if (row < 0 || row > int(order_.size())) return Lost();
        Slot* s = &slots_.emplace_back(Slot{row});
        order_.insert(order_.begin() + row, s);
        Renumber(row, int(order_.size()) - 1);
        index_[car] = s;
    }
    void Moved(int from, int to) {
        if (!built_) Build();
        if (from == to) return;
        if (from < 0 || from >= int(order_.size()) || to < 0 || to >= int(order_.size())) return Lost();
        if (from < to)
            std::rotate(order_.begin() + from, order_.begin() + from + 1, order_.begin() + to + 1);
        else
            std::rotate(order_.begin() + to, order_.begin() + from, order_.begin() + from + 1);
        Renumber(std::min(from, to), std::max(from, to));
    }
    void Lost() { built_ = false; }

private:
    struct Slot {
        int row;
    };
    static std::string KeyOf(const CarListItem* it) {
        return it ? platform::U16ToUtf8(std::u16string(it->Name)) + "|" + fleet::MacToKey(it->Mac) : std::string();
    }
    CarListItem* ItemAt(int row) const {
        const DWORD_PTR d = list_->GetItemData(row);
        return d == static_cast<DWORD_PTR>(LB_ERR) ? nullptr : reinterpret_cast<CarListItem*>(d);
    }
    bool Holds(int row, const std::string& car) const {
        return row >= 0 && row < int(order_.size()) && KeyOf(ItemAt(row)) == car;
    }
    void Build() {
        slots_.clear();
        order_.clear();
        index_.clear();
        const int n = list_->GetCount();
        for (int i = 0; i < n; ++i) {
            Slot* s = &slots_.emplace_back(Slot{i});
            order_.push_back(s);
            index_[KeyOf(ItemAt(i))] = s;
        }
        built_ = true;
        freshThisBatch_ = true;
    }
    void Renumber(int first, int last) {
        for (int i = first; i <= last && i < int(order_.size()); ++i) order_[size_t(i)]->row = i;
    }
    const CListBoxEx* list_ = nullptr;
    std::deque<Slot> slots_;      // stable addresses
    std::vector<Slot*> order_;    // by row
    std::unordered_map<std::string, Slot*> index_;
    bool built_ = false;
    bool freshThisBatch_ = false;  // read from the list in this batch
};

// The finder kept from batch to batch (user-interface thread).
RowFinder& Rows() {
    static RowFinder* rows = new RowFinder;
    return *rows;
}

std::function<void(const fleet::CarStatus&)>& FenceCheck() {
    static std::function<void(const fleet::CarStatus&)> check;
    return check;
}

void CheckFence(const CarListChange& c) {
    if (FenceCheck()) FenceCheck()(c.status);
}

bool MarkerWanted(const CListBoxEx& list, RowFinder& rows, const CarListChange& c) {
    if (c.marker == CarMarker::Always) return true;
    if (c.marker != CarMarker::IfSelected) return false;
    const int sel = list.CurrentSelection();
    return sel == -1 || sel == rows.Find(c.car);
}

void UpdateRowAt(CListBoxEx& list, RowFinder& rows, int row, const CarListChange& c) {
    const int now = list.UpdateRow(row, c.values);
    if (now >= 0) rows.Moved(row, now);
    else rows.Lost();
}

void AddRowOf(CListBoxEx& list, RowFinder& rows, const CarListChange& c) {
    const int row = list.AddRow(c.values);
    if (row >= 0) rows.Inserted(row, c.car);
}

void Apply(CCarInfoDlg& panel, RowFinder& rows, CarListChange& c) {
    CListBoxEx& list = panel.m_list;
    CarRowValues& v = c.values;
    switch (c.kind) {
    case CarListChange::Status: {
        const int row = rows.Find(c.car);
        // A car that is offline shows offline, whatever its events (a
        // stored clip's report may come after its link closed).
        if (row >= 0) {
            v.state = c.online == 0 ? 0 : (c.events != 0 ? 3 : 1);
            v.value = c.value;
            UpdateRowAt(list, rows, row, c);
        } else {
            // A new row shows the report at once, as an update of an
            // existing row would: its connection byte, and the warning of
            // a report with events. Later reports reach the row only when
            // the car's position, speed or connection changes.
            v.state = c.online == 0 ? 0 : (c.value != 0 && c.events != 0 ? 3 : c.value);
            v.value = c.value;
            AddRowOf(list, rows, c);
        }
        if (MarkerWanted(list, rows, c)) detail::SendOnlineMarker(c.status);
        if (c.online != 0) CheckFence(c);
        break;
    }
    case CarListChange::Offline: {
        const int row = rows.Find(c.car);
        if (row >= 0) UpdateRowAt(list, rows, row, c);
        if (c.marker == CarMarker::Always) detail::SendOfflineMarker(c.status);
        break;
    }
    case CarListChange::Add: AddRowOf(list, rows, c); break;
    case CarListChange::Caption: panel.ShowCaption(c.caption); break;
    case CarListChange::OnlineCount: {
        const int count = list.GetCount();
        const int online = c.server ? panel.MacTextCount() : CountOnlineRows(list);
        char counts[32];
        std::snprintf(counts, sizeof counts, ":%d/%d", online, count);
        panel.ShowCaption(c.caption + platform::Utf8ToU16(counts));
        break;
    }
    case CarListChange::ResetRows: list.ResetAllRows(); break;
    case CarListChange::Redraw: list.RedrawCarRow(c.macKey, platform::U16ToUtf8(v.name)); break;
    case CarListChange::Fence: CheckFence(c); break;
    }
}

}  // namespace

int CountOnlineRows(const CListBoxEx& list) {
    // Offline rows sort to the end.
    const int n = list.GetCount();
    int offline = 0;
    for (int i = n - 1; i >= 0; --i) {
        CarListItem* it = list.Item(i);
        if (!it || it->State != 0) break;
        ++offline;
    }
    return n - offline;
}

void SetFenceCheck(std::function<void(const fleet::CarStatus& status)> check) { FenceCheck() = std::move(check); }

void PostCarListChange(CCarInfoDlg& panelRef, CarListChange change) {
    CCarInfoDlg* panel = &panelRef;
    Queue& q = Q();
    if (qpwin::IsUiThread()) {
        {
            std::lock_guard<std::mutex> g(q.mu);
            EnqueueLocked(q, std::move(change));
        }
        ApplyCarListChanges(*panel);
        return;
    }
    bool post = false;
    {
        std::lock_guard<std::mutex> g(q.mu);
        EnqueueLocked(q, std::move(change));
        if (!q.due) post = q.due = true;
    }
    if (post && !::PostMessage(panel->GetSafeHwnd(), kMsgApplyCarListChanges, 0, 0)) {
        std::lock_guard<std::mutex> g(q.mu);
        q.due = false;
    }
}

void ApplyCarListChanges(CCarInfoDlg& panel) {
    Queue& q = Q();
    std::vector<CarListChange> batch;
    {
        std::lock_guard<std::mutex> g(q.mu);
        batch.swap(q.pending);
        q.lastOfCar.clear();
        q.due = false;
        q.lastApply = Clock::now();
    }
    if (CarListPanelLive(&panel) && ::IsWindow(panel.m_list.GetSafeHwnd())) {
        RowFinder& rows = Rows();
        rows.Begin(panel.m_list);
        for (CarListChange& c : batch) Apply(panel, rows, c);
    }
    // The queue gets the batch's room back, so that it does not grow its
    // room again change by change for the next batch.
    batch.clear();
    std::lock_guard<std::mutex> g(q.mu);
    if (q.pending.empty()) q.pending.swap(batch);
}

void OnCarListApplyDue(CCarInfoDlg& panel) {
    Queue& q = Q();
    Clock::duration since;
    {
        std::lock_guard<std::mutex> g(q.mu);
        since = Clock::now() - q.lastApply;
    }
    const auto period = std::chrono::milliseconds(kCarListApplyMs);
    if (since < period) {
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(period - since).count();
        panel.SetTimer(kCarListApplyTimer, static_cast<UINT>(std::max<long long>(rest, 1)));
        return;
    }
    panel.KillTimer(kCarListApplyTimer);
    ApplyCarListChanges(panel);
}

void DropCarListChanges() {
    Queue& q = Q();
    std::lock_guard<std::mutex> g(q.mu);
    q.pending.clear();
    q.lastOfCar.clear();
    q.due = false;
}

}  // namespace qpevents
