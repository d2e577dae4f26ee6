// Shared pieces of the metadata, condition, lookup, catalogue and dataset
// helper tests: the metadata fixture database, a connection on it, Firebird
// datasets, and a small read-only in-memory dataset (a dataset that is not one
// of the Firebird client layer).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db.h"
#include "ibcustomdataset.h"
#include "ibdatabase.h"
#include "ibsql.h"
#include "testsupport.h"
#include "trace.h"
#include "variant.h"

namespace metatest {

// The base fixture and the metadata fixture, made once per test program.
inline const std::string& MetaDb() {
    static std::string db =
        testsupport::CreateFixtureDatabase("dbservices_metadata", {"dbservices_base.sql", "dbservices_metadata.sql"});
    return db;
}

// A connection (WIN1252) and a read-committed transaction on it.
struct Conn {
    std::unique_ptr<TIBDatabase> Db;
    std::unique_ptr<TIBTransaction> Tr;

    explicit Conn(const std::string& name = MetaDb(), bool open = true) {
        Db = std::make_unique<TIBDatabase>();
        Db->SetDatabaseName(name);
        Db->SetLoginPrompt(false);
        Db->Params().Add("user_name=" + testsupport::FbUser());
        Db->Params().Add("password=" + testsupport::FbPassword());
        Db->Params().Add("lc_ctype=WIN1252");
        Db->CheckCodePage();
        if (open) Db->Open();
        Tr = std::make_unique<TIBTransaction>();
        Tr->SetDefaultDatabase(Db.get());
        Tr->Params().SetText("read_committed\nrec_version\nnowait");
    }
    ~Conn() {
        try {
            if (Tr->InTransaction()) Tr->Rollback();
            Tr.reset();
            if (Db->Connected()) Db->Close();
        } catch (...) {
        }
    }
    std::unique_ptr<TIBDataSet> DataSet(const std::string& select) {
        auto ds = std::make_unique<TIBDataSet>();
        ds->SetDatabase(Db.get());
        ds->SetTransaction(Tr.get());
        ds->SetSelectSQLText(select);
        return ds;
    }
    // Runs a statement in a transaction of its own (committed); the first
    // column of the first row as text ("<none>" without a row). Without
    // parameters: array bounds such as [1:3] stay as written.
    std::string Scalar(const std::string& sql) {
        TIBTransaction t;
        t.SetDefaultDatabase(Db.get());
        t.StartTransaction();
        TIBSQL q;
        q.SetDatabase(Db.get());
        q.SetTransaction(&t);
        q.ParamCheck = false;
        q.SetSQLText(sql);
        q.ExecQuery();
        std::string r = "<none>";
        if (q.FieldCount() > 0 && !q.Eof()) r = q.Fields(0).IsNull() ? "<null>" : q.Fields(0).GetAsString();
        q.Close();
        t.Commit();
        return r;
    }
    void Exec(const std::string& sql) { Scalar(sql); }
};

using testsupport::TraceCapture;

// A read-only dataset over rows of variants. Every record buffer is a header
// and, per column, a null byte and the column's data form.
class TMemDataSet : public TDataSet {
public:
    struct Column {
        std::string Name;
        TFieldType Type;
        int Size = 0;
    };
    std::vector<Column> Columns;
    std::vector<std::vector<Variant>> Rows;

    TMemDataSet() { SetBookmarkSize(4); }
    TMemDataSet(std::vector<Column> columns, std::vector<std::vector<Variant>> rows) : TMemDataSet() {
        Columns = std::move(columns);
        Rows = std::move(rows);
    }
    ~TMemDataSet() override {
        try {
            Close();
        } catch (...) {
        }
    }
    const char* ClassName() const noexcept override { return "TMemDataSet"; }
    int GetRecNo() const override { return ActiveBuffer() && !IsEmpty() ? Hdr(ActiveBuffer())->RecNo + 1 : 0; }
    int GetRecordCount() const override { return static_cast<int>(Rows.size()); }

protected:
    struct Header {
        int32_t RecNo;
        int32_t Flag;
    };
    static Header* Hdr(TRecordBuffer b) { return reinterpret_cast<Header*>(b); }
    TRecordBuffer AllocRecordBuffer() override { return new char[static_cast<size_t>(bufSize_)](); }
    void FreeRecordBuffer(TRecordBuffer& b) override {
        delete[] b;
        b = nullptr;
    }
    TGetResult GetRecord(TRecordBuffer buf, TGetMode mode, bool) override {
        const int n = static_cast<int>(Rows.size());
        if (mode == gmNext) {
            if (cur_ >= n - 1) {
                cur_ = n;
                return grEOF;
            }
            ++cur_;
        } else if (mode == gmPrior) {
            if (cur_ <= 0) {
                cur_ = -1;
                return grBOF;
            }
            if (cur_ > n) cur_ = n;
            --cur_;
        } else {
            if (cur_ < 0) return grBOF;
            if (cur_ >= n) return grEOF;
        }
        std::memset(buf, 0, static_cast<size_t>(bufSize_));
        for (size_t i = 0; i < Columns.size(); ++i) Write(buf + offsets_[i], Columns[i], Rows[cur_][i]);
        Hdr(buf)->RecNo = cur_;
        Hdr(buf)->Flag = bfCurrent;
        return grOK;
    }
    void InternalInitRecord(TRecordBuffer buf) override { std::memset(buf, 0, static_cast<size_t>(bufSize_)); }
    void GetBookmarkData(TRecordBuffer b, void* data) const override { std::memcpy(data, &Hdr(b)->RecNo, 4); }
    void SetBookmarkData(TRecordBuffer b, const void* data) override { std::memcpy(&Hdr(b)->RecNo, data, 4); }
    TBookmarkFlag GetBookmarkFlag(TRecordBuffer b) const override { return static_cast<TBookmarkFlag>(Hdr(b)->Flag); }
    void SetBookmarkFlag(TRecordBuffer b, TBookmarkFlag f) override { Hdr(b)->Flag = f; }
    void InternalGotoBookmark(const void* bm) override { std::memcpy(&cur_, bm, 4); }
    void InternalSetToRecord(TRecordBuffer b) override { cur_ = Hdr(b)->RecNo; }
    void InternalFirst() override { cur_ = -1; }
    void InternalLast() override { cur_ = static_cast<int>(Rows.size()); }
    bool IsCursorOpen() const override { return open_; }
    void InternalInitFieldDefs() override {
        FieldDefs().Clear();
        for (const auto& c : Columns) FieldDefs().Add(c.Name, c.Type, c.Size, false);
    }
    void InternalOpen() override {
        InternalInitFieldDefs();
        if (DefaultFields()) CreateFields();
        BindFields(true);
        offsets_.clear();
        int off = sizeof(Header);
        for (const auto& c : Columns) {
            offsets_.push_back(off);
            off += 1 + (c.Type == ftString ? c.Size + 1 : 8);
        }
        bufSize_ = off;
        cur_ = -1;
        open_ = true;
    }
    void InternalClose() override {
        BindFields(false);
        if (DefaultFields()) DestroyFields();
        open_ = false;
    }
    bool GetCanModify() const override { return false; }
    bool GetFieldData(TField* field, void* buffer) override {
        TRecordBuffer b = ActiveBuffer();
        if (!b || IsEmpty() || field->FieldNo() < 1) return false;
        char* p = b + offsets_[static_cast<size_t>(field->FieldNo() - 1)];
        if (*p) return false;
        if (buffer) std::memcpy(buffer, p + 1, static_cast<size_t>(field->DataSize()));
        return true;
    }

private:
    static void Write(char* p, const Column& c, const Variant& v) {
        if (v.IsClear()) {
            *p = 1;
            return;
        }
        char* d = p + 1;
        switch (c.Type) {
            case ftString: {
                std::string s = v.AsString();
                std::memcpy(d, s.data(), std::min<size_t>(s.size(), static_cast<size_t>(c.Size)));
                break;
            }
            case ftSmallint:
            case ftInteger: {
                int32_t i = v.AsInteger();
                std::memcpy(d, &i, 4);
                break;
            }
            case ftLargeint: {
                int64_t i = v.AsInt64();
                std::memcpy(d, &i, 8);
                break;
            }
            case ftFloat: {
                double x = v.AsDouble();
                std::memcpy(d, &x, 8);
                break;
            }
            case ftDate: {
                int32_t day = DateTimeToTimeStamp(v.AsDateTime()).Date;
                std::memcpy(d, &day, 4);
                break;
            }
            case ftDateTime: {
                double ms = DateTimeToMSecs(v.AsDateTime());
                std::memcpy(d, &ms, 8);
                break;
            }
            case ftBoolean: {
                int16_t b = v.AsBoolean() ? 1 : 0;
                std::memcpy(d, &b, 2);
                break;
            }
            default:
                break;
        }
    }
    std::vector<int> offsets_;
    int bufSize_ = 8;
    int cur_ = -1;
    bool open_ = false;
};

}  // namespace metatest
