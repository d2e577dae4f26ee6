// The platform's collection: an owning, ordered list of items of one class
// that know the collection they belong to. An item joins its collection when it
// is created with it and leaves it when it is freed; freeing or clearing the
// collection frees its items.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "foundation/classes.h"

class TCollection;

class TCollectionItem : public TObject {
public:
    // Joins the collection (when given) at its end.
    explicit TCollectionItem(TCollection* collection);
    // Leaves the collection.
    ~TCollectionItem() override;
    TCollectionItem(const TCollectionItem&) = delete;
    TCollectionItem& operator=(const TCollectionItem&) = delete;
    const char* ClassName() const noexcept override { return "TCollectionItem"; }

    TCollection* Collection() const noexcept { return collection_; }
    // Moves the item to another collection (nullptr: none; the caller then owns it).
    void SetCollection(TCollection* collection);
    int Index() const;
    void SetIndex(int index);
    int ID() const noexcept { return id_; }
    // Copies another item; the base raises EConvertError "Cannot assign a X to a Y".
    virtual void Assign(const TCollectionItem* source);

protected:
    // Tells the collection that the item changed.
    void Changed();

private:
    friend class TCollection;
    TCollection* collection_ = nullptr;
    int id_ = 0;
};

class TCollection : public TObject {
public:
    // Makes one new item that has joined the collection.
    using TItemFactory = std::function<TCollectionItem*(TCollection* collection)>;

    explicit TCollection(TItemFactory factory);
    ~TCollection() override;
    TCollection(const TCollection&) = delete;
    TCollection& operator=(const TCollection&) = delete;
    const char* ClassName() const noexcept override { return "TCollection"; }

    int Count() const { return static_cast<int>(items_.size()); }
    // Raises EListError "List index (i) out of bounds" outside the list.
    TCollectionItem* Items(int index) const;
    TCollectionItem* operator[](int index) const { return Items(index); }
    TCollectionItem* Add();
    TCollectionItem* Insert(int index);
    void Delete(int index);
    void Clear();
    TCollectionItem* FindItemID(int id) const;
    // Replaces the items by new ones assigned from the source's items, in order.
    virtual void Assign(const TCollection* source);

    void BeginUpdate() { ++updateCount_; }
    void EndUpdate();
    int UpdateCount() const { return updateCount_; }
    // Called after a change of one item (nullptr: of the whole collection)
    // outside BeginUpdate / EndUpdate.
    virtual void Update(TCollectionItem* item);

private:
    friend class TCollectionItem;
    void InsertItem(TCollectionItem* item);
    void RemoveItem(TCollectionItem* item);
    void Changed(TCollectionItem* item);

    TItemFactory factory_;
    std::vector<TCollectionItem*> items_;  // owned
    int nextId_ = 0;
    int updateCount_ = 0;
};
