/*
 * Keeps an ordered list of owned items in step with the back pointer in each item. Items join and
 * leave through InsertItem and RemoveItem, reached from SetCollection and the item's destructor,
 * so adding means constructing an item and deleting means freeing it. Changes end in the
 * collection's Changed, which calls Update unless an update block is open.
 */
#include "foundation/collections.h"

#include <algorithm>

#include "foundation/sysutils.h"

// Joining may call the collection's Update before the derived part of the item is constructed.
TCollectionItem::TCollectionItem(TCollection* collection) { SetCollection(collection); }

TCollectionItem::~TCollectionItem() {
    if (collection_ != nullptr) collection_->RemoveItem(this);
}

void TCollectionItem::SetCollection(TCollection* collection) {
    if (collection == collection_) return;
    if (collection_ != nullptr) collection_->RemoveItem(this);
    if (collection != nullptr) collection->InsertItem(this);
}

int TCollectionItem::Index() const {
    if (collection_ == nullptr) return -1;
    const auto& items = collection_->items_;
    const auto it = std::find(items.begin(), items.end(), this);
    return it == items.end() ? -1 : static_cast<int>(it - items.begin());
}

void TCollectionItem::SetIndex(int index) {
    if (collection_ == nullptr) return;
    const int current = Index();
    auto& items = collection_->items_;
    if (index < 0) index = 0;
    if (index >= static_cast<int>(items.size())) index = static_cast<int>(items.size()) - 1;
    if (current < 0 || index == current) return;
    // The index means the final place: in A B C D, moving A to 2 erases it first and yields B C A
    // D.
    items.erase(items.begin() + current);
    items.insert(items.begin() + index, this);
    collection_->Changed(nullptr);
}

void TCollectionItem::Assign(const TCollectionItem* source) {
    throw EConvertError(std::string("Cannot assign a ") + (source != nullptr ? source->ClassName() : "nil") + " to a " +
                        ClassName());
}

void TCollectionItem::Changed() {
    if (collection_ != nullptr) collection_->Changed(this);
}

TCollection::TCollection(TItemFactory factory) : factory_(std::move(factory)) {}

// A derived class's override of Update is out of reach by now, so the notification from Clear runs
// the empty base version.
TCollection::~TCollection() { Clear(); }

TCollectionItem* TCollection::Items(int index) const {
    if (index < 0 || index >= Count()) throw EListError("List index (" + IntToStr(index) + ") out of bounds");
    return items_[static_cast<size_t>(index)];
}

// The factory must construct the item with this collection; Add itself inserts nothing.
TCollectionItem* TCollection::Add() {
    if (!factory_) throw EListError(std::string(ClassName()) + ": no item class");
    return factory_(this);
}

TCollectionItem* TCollection::Insert(int index) {
    TCollectionItem* item = Add();
    item->SetIndex(index);
    return item;
}

void TCollection::Delete(int index) { delete Items(index); }

void TCollection::Clear() {
    if (items_.empty()) return;
    // Each delete shortens items_ through the item's destructor; the update block turns these
    // changes into one notification.
    BeginUpdate();
    while (!items_.empty()) delete items_.back();
    EndUpdate();
}

TCollectionItem* TCollection::FindItemID(int id) const {
    for (TCollectionItem* item : items_)
        if (item->id_ == id) return item;
    return nullptr;
}

void TCollection::Assign(const TCollection* source) {
    if (source == nullptr) throw EConvertError(std::string("Cannot assign a nil to a ") + ClassName());
    BeginUpdate();
    try {
        Clear();
        for (TCollectionItem* item : source->items_) Add()->Assign(item);
    } catch (...) {
        // The block must be closed on failure too, or the raised count would silence later
        // updates. Items added so far stay.
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TCollection::EndUpdate() {
    if (updateCount_ > 0) --updateCount_;
    if (updateCount_ == 0) Changed(nullptr);
}

void TCollection::Update(TCollectionItem* /*item*/) {}

void TCollection::InsertItem(TCollectionItem* item) {
    items_.push_back(item);
    item->collection_ = this;
    // Ids count up and are not reused, so an item that leaves and rejoins gets a new one.
    item->id_ = nextId_++;
    Changed(nullptr);
}

void TCollection::RemoveItem(TCollectionItem* item) {
    const auto it = std::find(items_.begin(), items_.end(), item);
    if (it != items_.end()) items_.erase(it);
    item->collection_ = nullptr;
    Changed(nullptr);
}

void TCollection::Changed(TCollectionItem* item) {
    if (updateCount_ == 0) Update(item);
}
