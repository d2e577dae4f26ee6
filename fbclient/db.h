// The dataset framework the Firebird datasets build on: a dataset with its
// state machine, one active record buffer (plus the calculation and temporary
// buffers), the record protocol that a concrete dataset implements, navigation,
// bookmarks, filtering through an event, calculated fields, the before/after
// events; field definitions and fields with their typed accessors; the data
// source and data links (including the link a detail dataset keeps to its
// master).
//
// Record buffers belong to the concrete dataset: the base only asks for them
// (AllocRecordBuffer) and hands them back (FreeRecordBuffer). A field reads and
// writes its value through the dataset in the field's data form:
//   text            zero-terminated bytes in the field's code page (Size + 1)
//   smallint        16-bit signed (a 32-bit buffer is passed when writing)
//   integer, word   32-bit signed
//   largeint        64-bit signed
//   float           64-bit float
//   BCD             the value x 10000 as a 64-bit signed integer (currency)
//   date            32-bit day number, 0001-01-01 being day 1
//   time            32-bit milliseconds since midnight
//   date-time       64-bit float: day number x 86400000 + milliseconds
//   Boolean         16-bit, 0 = false
//   blob, memo      read and written through CreateBlobStream
// Buffers handed to SetFieldData are at least 8 bytes long (Size + 1 for text).
#pragma once

#include "fbclient/dbfields.h"

// ---------------------------------------------------------------------------
// Dataset
// ---------------------------------------------------------------------------

class TDataSet : public TComponent {
public:
    explicit TDataSet(TComponent* owner = nullptr);
    // A descendant closes itself in its own destructor (the record protocol is
    // gone by the time this one runs); this one only detaches sources and links.
    ~TDataSet() override;
    TDataSet(const TDataSet&) = delete;
    TDataSet& operator=(const TDataSet&) = delete;
    const char* ClassName() const noexcept override { return "TDataSet"; }

    // Life.
    void Open() { SetActive(true); }
    void Close() { SetActive(false); }
    bool Active() const { return state_ != dsInactive; }
    virtual void SetActive(bool value);
    TDataSetState State() const { return state_; }
    // Raise "Cannot perform this operation on a closed / an open dataset".
    void CheckActive() const;
    void CheckInactive() const;
    bool Modified() const { return modified_; }
    void SetModified(bool value) { modified_ = value; }

    // Navigation.
    void First();
    void Last();
    void Next();
    void Prior();
    int MoveBy(int distance);
    bool Bof() const { return bof_; }
    bool Eof() const { return eof_; }
    bool IsEmpty() const { return activeRecord_ >= recordCount_; }
    virtual int GetRecNo() const { return -1; }
    virtual void SetRecNo(int value);
    int RecNo() const { return GetRecNo(); }
    virtual int GetRecordCount() const { return -1; }
    int RecordCount() const { return GetRecordCount(); }
    virtual bool IsSequenced() const { return true; }
    bool IsUniDirectional() const { return uniDirectional_; }
    void Refresh();
    void Resync(TResyncMode mode);
    void CursorPosChanged() { currentRecord_ = -1; }
    void UpdateCursorPos();

    // Bookmarks.
    int BookmarkSize() const { return bookmarkSize_; }
    bool BookmarkAvailable() const;
    TBookmark GetBookmark() const;
    void GotoBookmark(const TBookmark& bookmark);
    void SetBookmark(const TBookmark& bookmark) { GotoBookmark(bookmark); }
    virtual bool BookmarkValid(const TBookmark& bookmark) const;
    virtual int CompareBookmarks(const TBookmark& a, const TBookmark& b) const;

    // Editing.
    void Edit();
    void Insert();
    void Append();
    void Post();
    void Cancel();
    void Delete();
    void CheckBrowseMode();
    void UpdateRecord();
    bool CanModify() const { return GetCanModify(); }
    virtual TUpdateStatus UpdateStatus() const { return usUnmodified; }

    // Searching (a dataset that searches overrides them).
    virtual bool Locate(const std::string& keyFields, const Variant& keyValues, TLocateOptions options);
    virtual Variant Lookup(const std::string& keyFields, const Variant& keyValues, const std::string& resultFields);

    // Filtering: descendants apply OnFilterRecord while Filtered is set.
    bool Filtered() const { return filtered_; }
    virtual void SetFiltered(bool value);
    const std::string& Filter() const { return filterText_; }
    virtual void SetFilterText(const std::string& value);
    TFilterRecordEvent OnFilterRecord;

    // Fields.
    TFieldDefs& FieldDefs() { return fieldDefs_; }
    const TFieldDefs& FieldDefs() const { return fieldDefs_; }
    TFields& Fields() { return fields_; }
    const TFields& Fields() const { return fields_; }
    int FieldCount() const { return fields_.Count(); }
    TField* FindField(std::string_view name) const { return fields_.FindField(name); }
    // Raises "Field 'X' not found".
    TField* FieldByName(std::string_view name) const;
    // Fields named in a list separated by ";" (blanks around names ignored).
    std::vector<TField*> GetFieldList(const std::string& fieldNames) const;
    // The values of the named fields: one field's value, or an array of them.
    Variant GetFieldValues(const std::string& fieldNames) const;
    // A field made by the caller (persistent): bound at every open by name.
    TField* AddField(std::unique_ptr<TField> field);
    void RemoveField(TField* field);
    bool DefaultFields() const { return defaultFields_; }
    int CalcFieldsSize() const { return calcFieldsSize_; }
    int BlobFieldCount() const { return blobFieldCount_; }
    bool AutoCalcFields() const { return autoCalcFields_; }
    void SetAutoCalcFields(bool v) { autoCalcFields_ = v; }
    // Field definitions without opening (prepares when the dataset needs to).
    void UpdateFieldDefs();

    // The class of field made for a type (nullptr: no class).
    virtual TFieldClass GetFieldClass(TFieldType type) const;
    // Record protocol entry points that fields and streams use.
    virtual bool GetFieldData(TField* field, void* buffer);
    virtual void SetFieldData(TField* field, const void* buffer);
    virtual std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode);
    virtual bool GetCurrentRecord(TRecordBuffer buffer);

    // Controls.
    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const { return disableCount_ > 0; }

    // The data sources that show this dataset, and the one it follows (master).
    virtual TDataSource* GetDataSource() const { return nullptr; }
    bool IsLinkedTo(TDataSource* source) const;

    // The published properties that the database services read by name (the
    // statement text, the transaction, the table name). A dataset class that
    // publishes one overrides its accessor, which answers whether the class
    // has the property and gives its value (which may be none).
    virtual bool GetPublishedSQL(const TStringList*& value) const {  // "SQL"
        value = nullptr;
        return false;
    }
    virtual bool GetPublishedSelectSQL(const TStringList*& value) const {  // "SelectSQL"
        value = nullptr;
        return false;
    }
    virtual bool GetPublishedTransaction(TComponent*& value) const {  // "Transaction"
        value = nullptr;
        return false;
    }
    virtual bool GetPublishedIBTransaction(TComponent*& value) const {  // "IBTransaction"
        value = nullptr;
        return false;
    }
    virtual bool GetPublishedTableName(std::string& value) const {  // "TableName"
        value.clear();
        return false;
    }

    // Events.
    TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
    TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
    TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
    TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
    TDataSetNotifyEvent BeforeRefresh, AfterRefresh;
    TDataSetNotifyEvent OnCalcFields, OnNewRecord;
    TDataSetErrorEvent OnDeleteError, OnEditError, OnPostError;

    // Data events go to the data sources (and through them to the links).
    virtual void DataEvent(TDataEvent event, intptr_t info);

protected:
    // Record protocol of the concrete dataset.
    virtual TRecordBuffer AllocRecordBuffer() = 0;
    virtual void FreeRecordBuffer(TRecordBuffer& buffer) = 0;
    virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) = 0;
    virtual int GetRecordSize() const { return 0; }
    virtual void InternalInitRecord(TRecordBuffer buffer) = 0;
    virtual void InitRecord(TRecordBuffer buffer);
    virtual void GetBookmarkData(TRecordBuffer buffer, void* data) const;
    virtual void SetBookmarkData(TRecordBuffer buffer, const void* data);
    virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) const;
    virtual void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag);
    virtual void InternalGotoBookmark(const void* bookmark);
    virtual void InternalSetToRecord(TRecordBuffer buffer);
    virtual void InternalFirst() = 0;
    virtual void InternalLast() = 0;
    virtual void InternalOpen() = 0;
    virtual void InternalClose() = 0;
    virtual bool IsCursorOpen() const = 0;
    virtual void InternalInitFieldDefs() = 0;
    virtual void InternalHandleException();
    virtual void InternalEdit() {}
    virtual void InternalInsert() {}
    virtual void InternalPost();
    virtual void InternalCancel() {}
    virtual void InternalDelete();
    virtual void InternalRefresh() {}
    virtual void InternalAddRecord(TRecordBuffer buffer, bool append);
    virtual bool GetCanModify() const { return true; }
    virtual void ClearCalcFields(TRecordBuffer buffer);
    virtual void OpenCursor(bool infoQuery);
    virtual void CloseCursor();

    // Hooks (each fires its event).
    virtual void DoBeforeOpen() { Fire(BeforeOpen); }
    virtual void DoAfterOpen() { Fire(AfterOpen); }
    virtual void DoBeforeClose() { Fire(BeforeClose); }
    virtual void DoAfterClose() { Fire(AfterClose); }
    virtual void DoBeforeInsert() { Fire(BeforeInsert); }
    virtual void DoAfterInsert() { Fire(AfterInsert); }
    virtual void DoBeforeEdit() { Fire(BeforeEdit); }
    virtual void DoAfterEdit() { Fire(AfterEdit); }
    virtual void DoBeforePost() { Fire(BeforePost); }
    virtual void DoAfterPost() { Fire(AfterPost); }
    virtual void DoBeforeCancel() { Fire(BeforeCancel); }
    virtual void DoAfterCancel() { Fire(AfterCancel); }
    virtual void DoBeforeDelete() { Fire(BeforeDelete); }
    virtual void DoAfterDelete() { Fire(AfterDelete); }
    virtual void DoBeforeScroll() { Fire(BeforeScroll); }
    virtual void DoAfterScroll() { Fire(AfterScroll); }
    virtual void DoBeforeRefresh() { Fire(BeforeRefresh); }
    virtual void DoAfterRefresh() { Fire(AfterRefresh); }
    virtual void DoOnCalcFields() { Fire(OnCalcFields); }
    virtual void DoOnNewRecord() { Fire(OnNewRecord); }

    // Fields for the record protocol.
    virtual void CreateFields();
    virtual void BindFields(bool binding);
    void DestroyFields();
    void SetDefaultFields(bool v) { defaultFields_ = v; }
    void CheckBiDirectional() const;
    void CheckCanModifyDataSet() const;
    void SetUniDirectionalFlag(bool v) { uniDirectional_ = v; }
    void SetBookmarkSize(int size) { bookmarkSize_ = size; }
    // The calculated fields of a buffer (OnCalcFields in the calculating state).
    void CalculateFields(TRecordBuffer buffer);
    void GetCalcFields(TRecordBuffer buffer);

    // Buffers.
    TRecordBuffer ActiveBuffer() const { return buffers_.empty() ? nullptr : buffers_[activeRecord_]; }
    TRecordBuffer CalcBuffer() const { return calcBuffer_; }
    TRecordBuffer TempBuffer() const { return buffers_.empty() ? nullptr : buffers_[recordCount_]; }
    int ActiveRecord() const { return activeRecord_; }
    int BufferRecordCount() const { return recordCount_; }
    void ClearBuffers();

    // Temporary states (filtering, calculating).
    TDataSetState SetTempState(TDataSetState value);
    void RestoreState(TDataSetState value);
    void SetState(TDataSetState value);

private:
    void Fire(const TDataSetNotifyEvent& e) {
        if (e) e(this);
    }
    void ActivateBuffers();
    bool GetNextRecord();
    bool GetPriorRecord();
    void SetCurrentRecord(int index);
    void SetBufListSize(int count);
    void BeginInsertAppend();
    void EndInsertAppend();
    void CheckOperation(void (TDataSet::*op)(), const TDataSetErrorEvent& errorEvent);
    void FreeFieldBuffers();
    friend class TDataSource;
    void AddDataSource(TDataSource* source);
    void RemoveDataSource(TDataSource* source);

    TDataSetState state_ = dsInactive;
    bool modified_ = false;
    bool bof_ = true;
    bool eof_ = true;
    bool uniDirectional_ = false;
    bool filtered_ = false;
    bool autoCalcFields_ = true;
    bool defaultFields_ = false;
    bool internalOpenComplete_ = false;
    std::string filterText_;
    int bookmarkSize_ = 0;
    int calcFieldsSize_ = 0;
    int blobFieldCount_ = 0;
    std::vector<TRecordBuffer> buffers_;
    int recordCount_ = 0;
    int activeRecord_ = 0;
    int currentRecord_ = -1;
    TRecordBuffer calcBuffer_ = nullptr;
    int disableCount_ = 0;
    // Depth of temporary states (no data events reach the sources meanwhile).
    int tempStateDepth_ = 0;
    TDataSetState disableState_ = dsInactive;
    TDataEvent enableEvent_ = deDataSetChange;
    TFieldDefs fieldDefs_;
    TFields fields_;
    std::vector<TDataSource*> dataSources_;
};

// ---------------------------------------------------------------------------
// Data source and data links
// ---------------------------------------------------------------------------

class TDataSource : public TComponent {
public:
    explicit TDataSource(TComponent* owner = nullptr);
    ~TDataSource() override;
    TDataSource(const TDataSource&) = delete;
    TDataSource& operator=(const TDataSource&) = delete;
    const char* ClassName() const noexcept override { return "TDataSource"; }

    TDataSet* DataSet() const { return dataSet_; }
    virtual void SetDataSet(TDataSet* dataSet);
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool v);
    TDataSetState State() const { return state_; }
    bool IsLinkedTo(const TDataSet* dataSet) const;
    const std::vector<TDataLink*>& DataLinks() const { return links_; }
    // Puts the dataset into the edit state when it is browsing.
    void Edit();

    TNotifyEvent OnStateChange;
    TDataChangeEvent OnDataChange;
    TNotifyEvent OnUpdateData;

protected:
    virtual void DataEvent(TDataEvent event, intptr_t info);
    virtual void DoStateChange();

private:
    friend class TDataSet;
    friend class TDataLink;
    void AddDataLink(TDataLink* link);
    void RemoveDataLink(TDataLink* link);
    void NotifyLinks(TDataEvent event, intptr_t info);
    void UpdateState();
    TDataSet* dataSet_ = nullptr;
    bool enabled_ = true;
    TDataSetState state_ = dsInactive;
    std::vector<TDataLink*> links_;
};

class TDataLink : public TObject {
public:
    TDataLink();
    ~TDataLink() override;
    TDataLink(const TDataLink&) = delete;
    TDataLink& operator=(const TDataLink&) = delete;
    const char* ClassName() const noexcept override { return "TDataLink"; }

    TDataSource* DataSource() const { return dataSource_; }
    void SetDataSource(TDataSource* source);
    TDataSet* DataSet() const;
    bool Active() const { return active_; }
    bool Editing() const { return editing_; }
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool v);
    int ActiveRecord() const { return 0; }
    int BufferCount() const { return 1; }
    bool Edit();
    void UpdateRecord();

protected:
    virtual void ActiveChanged() {}
    virtual void CheckBrowseMode() {}
    virtual void DataSetChanged() { RecordChanged(nullptr); }
    virtual void DataSetScrolled(int /*distance*/) { DataSetChanged(); }
    virtual void EditingChanged() {}
    virtual void FocusControl(TField* /*field*/) {}
    virtual void LayoutChanged() { DataSetChanged(); }
    virtual void RecordChanged(TField* /*field*/) {}
    virtual void UpdateData() {}

private:
    friend class TDataSource;
    void DataEvent(TDataEvent event, intptr_t info);
    void UpdateState();
    void SetActiveFlag(bool value);
    void SetEditingFlag(bool value);
    TDataSource* dataSource_ = nullptr;
    bool active_ = false;
    bool editing_ = false;
    bool readOnly_ = false;
    bool updating_ = false;
};

// The link a detail dataset keeps to the data source of its master.
class TDetailDataLink : public TDataLink {
public:
    const char* ClassName() const noexcept override { return "TDetailDataLink"; }
    virtual TDataSet* GetDetailDataSet() const { return nullptr; }
};

// A detail link that follows named master fields ("A;B") and calls
// OnMasterChange when the master moves or one of those fields changes, and
// OnMasterDisable when the master closes.
class TMasterDataLink : public TDetailDataLink {
public:
    explicit TMasterDataLink(TDataSet* dataSet);
    const char* ClassName() const noexcept override { return "TMasterDataLink"; }
    TDataSet* GetDetailDataSet() const override { return detail_; }
    const std::string& FieldNames() const { return fieldNames_; }
    void SetFieldNames(const std::string& names);
    const std::vector<TField*>& Fields() const { return fields_; }
    TNotifyEvent OnMasterChange;
    TNotifyEvent OnMasterDisable;

protected:
    void ActiveChanged() override;
    void CheckBrowseMode() override;
    void LayoutChanged() override;
    void RecordChanged(TField* field) override;

private:
    void UpdateFields();
    TDataSet* detail_;
    std::string fieldNames_;
    std::vector<TField*> fields_;
};
