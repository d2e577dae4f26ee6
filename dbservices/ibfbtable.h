// The metadata model of one table, view or stored procedure as the Firebird
// system tables declare it (TIBFBTable): its columns or output parameters, its
// input parameters, its foreign keys in both directions, the virtual foreign
// keys of the system's table Z_FKS_VIRTUALES, its primary key and its check
// constraints; and the statement texts the model writes from itself (select,
// execute procedure, insert, update or insert, create table, column and domain
// definitions). A model is read once, when it is constructed, and only read
// afterwards; it belongs to the thread that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/classes.h"
#include "fbclient/db.h"

class TIBDatabase;
class TIBFBTable;

// One column, or one procedure parameter.
class TIBFBField : public TObject {
public:
    explicit TIBFBField(TIBFBTable* table) : Table(table) {}
    const char* ClassName() const noexcept override { return "TIBFBField"; }

    TIBFBTable* Table;
    std::string Name;
    std::string Domain;  // RDB$FIELD_SOURCE; server-made domains begin with "RDB$"
    int32_t FieldType = 0;
    int32_t SubType = 0;
    int32_t Length = 0;  // bytes
    int32_t Precision = 0;
    int32_t Scale = 0;
    int32_t SegmentLength = 0;
    std::string CharSet;
    std::string Collation;        // of the column itself
    std::string DomainCollation;  // of the domain
    std::string ValidationSource;
    std::string ComputedSource;
    std::string DefaultSource;        // the column's own, as "DEFAULT ..."
    std::string DomainDefaultSource;  // the domain's
    std::vector<int32_t> Dimensions;  // lower, upper per array dimension
    bool NotNull = false;
    bool DomainNotNull = false;

    bool HasUserDomain() const;
    bool IsComputed() const { return !ComputedSource.empty(); }
    // The dataset field type of the column (RDBTypeToFieldType).
    TFieldType GetFieldType() const;
    // The size in characters of a CHAR or VARCHAR column (Length divided by
    // the bytes a character of its set takes); 0 for other types.
    int32_t CharacterLength() const;
    // Column or domain definition texts by mode:
    //   1 column definition for CREATE TABLE (the domain when it is a user's)
    //   2 ALTER fragment of the column
    //   3 domain definition, 4 body of an ALTER DOMAIN
    //   5 the column with its domain's parts merged in
    //   6 the domain name, or the bare type; 7 the bare type
    std::string GetDDL(int Mode) const;
};

// One foreign key, real or virtual.
class TIBFBFK : public TObject {
public:
    TIBFBFK(TIBFBTable* table, std::string name, std::string otherTable)
        : Table(table), Name(std::move(name)), OtherTable(std::move(otherTable)) {}
    const char* ClassName() const noexcept override { return "TIBFBFK"; }

    TIBFBTable* Table;
    // The constraint name, or the ID of a virtual key as decimal text.
    std::string Name;
    // The master table of an own key, the referring table of a dependent one.
    std::string OtherTable;
    // detail column=master column, in key order; a virtual row without
    // detail column puts its condition in the detail place.
    TStringList FieldPairs;
    // The conditions of the virtual rows that name a detail column.
    TStringList Conditions;

    bool IsVirtual() const;
    bool IsDependent() const;
    // NAME[virtual](DETAIL->MASTER):D1->M1,D2->M2
    std::string AsText() const;
};

// One check constraint.
class TIBFBCheck : public TObject {
public:
    explicit TIBFBCheck(TIBFBTable* table) : Table(table) {}
    // The "CreateWith" form: the column list is comma-separated text.
    TIBFBCheck(TIBFBTable* table, std::string name, std::string source, const std::string& columnList);
    const char* ClassName() const noexcept override { return "TIBFBCheck"; }

    TIBFBTable* Table;
    std::string Name;
    std::string Source;
    TStringList Fields;
};

class TIBFBTable : public TObject {
public:
    // Reads the model of Name ("name" or "\"Quoted name\"") through Database,
    // which is connected when it is not yet and left connected. An object
    // that does not exist gives an empty model (Kind 0). Raises what the
    // reading raises; the model is then not made.
    TIBFBTable(TIBDatabase* database, const std::string& name);
    ~TIBFBTable() override;
    TIBFBTable(const TIBFBTable&) = delete;
    TIBFBTable& operator=(const TIBFBTable&) = delete;
    const char* ClassName() const noexcept override { return "TIBFBTable"; }

    std::string Name;  // the catalogue name
    TIBDatabase* Database;
    int32_t Kind = 0;  // 0 none, 1 table or view, 2 stored procedure
    std::vector<std::unique_ptr<TIBFBField>> Fields;
    std::vector<std::unique_ptr<TIBFBField>> Params;
    std::vector<std::unique_ptr<TIBFBFK>> FKs;
    std::vector<std::unique_ptr<TIBFBFK>> VirtualFKs;
    std::vector<std::unique_ptr<TIBFBFK>> DepFKs;
    std::vector<std::unique_ptr<TIBFBFK>> VirtualDepFKs;
    TStringList PKFields;
    std::vector<std::unique_ptr<TIBFBCheck>> Checks;
    // Columns the statement builders leave out (sorted, case-insensitive).
    TStringList ExcludedFields;
    std::string ProcSource;
    bool Selectable = false;

    virtual int FieldCount() const { return static_cast<int>(Fields.size()); }
    virtual TIBFBField* GetField(int index) const;
    // Exact (case-sensitive) name; nullptr when none.
    virtual TIBFBField* FieldByName(const std::string& name) const;
    virtual int ParamCount() const { return static_cast<int>(Params.size()); }
    virtual TIBFBField* GetParam(int index) const;
    virtual TIBFBField* ParamByName(const std::string& name) const;
    virtual int FKCount() const { return static_cast<int>(FKs.size()); }
    virtual TIBFBFK* GetFK(int index) const;
    virtual int VirtualFKCount() const { return static_cast<int>(VirtualFKs.size()); }
    virtual TIBFBFK* GetVirtualFK(int index) const;
    virtual int AllFKCount() const { return FKCount() + VirtualFKCount(); }
    virtual TIBFBFK* GetAllFK(int index) const;
    virtual int DepFKCount() const { return static_cast<int>(DepFKs.size()); }
    virtual TIBFBFK* GetDepFK(int index) const;
    virtual int VirtualDepFKCount() const { return static_cast<int>(VirtualDepFKs.size()); }
    virtual TIBFBFK* GetVirtualDepFK(int index) const;
    virtual int AllDepFKCount() const { return DepFKCount() + VirtualDepFKCount(); }
    virtual TIBFBFK* GetAllDepFK(int index) const;
    virtual int PKFieldCount() const { return PKFields.Count(); }
    virtual std::string GetPKField(int index) const;
    virtual int CheckCount() const { return static_cast<int>(Checks.size()); }
    virtual TIBFBCheck* GetCheck(int index) const;

    // Statement texts; the empty text when nothing can be built.
    virtual std::string BuildSelectSQL() const;
    virtual std::string BuildInsertSQL(bool UpdateOrInsert) const;
    virtual std::string GetInsertSQL() const { return BuildInsertSQL(false); }
    virtual std::string GetUpdateOrInsertSQL() const { return BuildInsertSQL(true); }
    // "execute procedure P :A, :B": what a caller prepares and executes.
    virtual std::string GetExecuteSQL() const { return BuildExecSQL(true); }
    virtual std::string BuildExecSQL(bool ForceExecute) const;
    // "select * from P(:A, :B)" for a selectable procedure, else as GetExecuteSQL.
    virtual std::string GetCallSQL() const { return BuildExecSQL(false); }
    virtual std::string BuildCreateTableSQL() const;
    virtual std::string EmptyText() const { return std::string(); }

    bool IsVirtualFK(const TIBFBFK* key) const;
    bool IsDependentFK(const TIBFBFK* key) const;

private:
    void ReadInfo();
    bool Usable(const TIBFBField& field) const;
};

// The column definition of CREATE TABLE (GetDDL(1)).
std::string FieldDDL(const TIBFBField* Field);

// Whether a procedure body returns rows: a SUSPEND ending a statement outside
// block comments (line comments and quoted texts are not recognised). The
// model asks it for servers that do not record the procedure type.
bool ProcedureSourceSuspends(const std::string& Source);
