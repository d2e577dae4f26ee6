// The SYLK and delimited-text export of a query: the export format read from
// Z_FORMATO_EXPORT (TFormatoRec), the date suffix of an attachment name, and
// the writer that turns the rows of an open dataset into the document's
// bytes (code page 1252, CR LF after every record or line). The batch thread
// reads the format and drives the writer (CrearSylk); the writer only needs
// the dataset and the output stream, and reads the rows once, forward.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/classes.h"
#include "foundation/sysutils.h"

class TDataSet;
class TField;

// The export state of the batch thread: one export format and the line
// counter of the export in progress.
struct TFormatoRec {
    int32_t Lineas = 0;  // rows written so far, title and totals included
    std::string Codigo;
    bool EsExcel = false;
    bool EsTexto = false;
    std::string Delimitador;
    std::string SeparadorCampos;
    std::string SeparadorDecimales;
    std::string FormatoFecha;
    std::string FormatoHora;
    bool LineaTitulo = false;
    bool LineaPie = false;
    std::string NomFicheroAnexoFecha;
    bool ComprobarTamano = false;
    std::string Extension;
    uint16_t CodePage = 1252;
};

// The date suffix of NOM_FICHERO_ANEXO_FECHA: the format (quoted parts kept
// as text) and the date, Now moved by the bracketed offset ("-1D", "1M",
// "2Y"; days without a unit). An unreadable offset raises EConvertError.
void ParseDateSuffix(const std::string& text, TDateTime now, TDateTime& date, std::string& format);

// A field's title: its display label, or its name without one.
std::string ExportFieldTitle(const TField& field);

// The bytes of a document in the making, kept in an unlinked temporary file:
// a memory stream that grows by doubling would hold up to twice the document
// while it is written. MoveTo hands them to a memory stream sized once.
class TOrvSpillStream : public TStream {
public:
    TOrvSpillStream();  // raises EFCreateError naming the folder
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return size_; }
    // Replaces target's content with every byte written here.
    void MoveTo(TMemoryStream& target);

private:
    std::unique_ptr<THandleStream> file_;
    int64_t size_ = 0;
};

// Writes one export. Formato's line counter is the writer's; the other
// members are read as they stand when each step runs.
class TOrvExportWriter {
public:
    TOrvExportWriter(TFormatoRec& formato, TStream& out) : formato_(formato), out_(out) {}
    void WriteSylkHeader();
    void WriteExportTitle(TDataSet& query);
    void WriteExportRow(TDataSet& query);
    void WriteExportTotals(TDataSet& query);
    // Ends the document: the SYLK end record; every line reaches the stream.
    void WriteExportEnd();
    // Hands the lines written so far to the stream.
    void Flush();

private:
    // Writes text (UTF-8) and CR LF in the document's code page.
    void WriteLine(const std::string& text);
    // A text value of a delimited line: between the delimiter, and, where it
    // would break the line apart, enclosed with the delimiter doubled inside.
    std::string TextValue(const std::string& text) const;
    std::string NumberText(double value) const;

    TFormatoRec& formato_;
    TStream& out_;
    int32_t dataRows_ = 0;
    std::string pending_;  // UTF-8 lines not yet converted
};
