/*
 * Writes the rows of a dataset as a SYLK sheet or as delimited text. The writer expects its calls
 * in the order header, title, one call per row, totals, end, because formato_.Lineas grows along
 * the way and gives both the SYLK row numbers and the range of the sums. Lines gather as UTF-8 in
 * pending_, and Flush converts them to the code page and passes them to out_. When both format
 * flags are set, SYLK wins. TOrvSpillStream offers a temporary file as a stream whose content can
 * be loaded into memory at the end, and ParseDateSuffix splits a date format from its offset.
 */
#include "batch/orvexport.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fbclient/db.h"
#include "foundation/codepage.h"
#include "foundation/orvutilsbase.h"

// ---------------------------------------------------------------------------
// Date suffix
// ---------------------------------------------------------------------------

void ParseDateSuffix(const std::string& text, TDateTime now, TDateTime& date, std::string& format) {
    // The part in parentheses moves the date and the rest is the format: "yyyymm(-1M)" gives
    // "yyyymm" and the date one month before now.
    date = now;
    format.clear();
    std::string offset;
    bool quoted = false;
    bool bracketed = false;
    for (char c : text) {
        // Quotes are dropped and make parentheses literal: "(a)" in quotes adds (a) to the format
        // and no offset.
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && c == '(') {
            bracketed = true;
            continue;
        }
        if (!quoted && c == ')') {
            bracketed = false;
            continue;
        }
        if (bracketed)
            offset += c;
        else
            format += c;
    }
    if (offset.empty()) return;
    offset = Trim(UpperCase(offset));
    // Days are the default unit, so (-7) and (-7D) mean the same. Years are counted as months:
    // (2Y) moves the date by 24.
    char unit = 'D';
    if (!offset.empty() && (offset.back() == 'D' || offset.back() == 'M' || offset.back() == 'Y')) {
        unit = offset.back();
        offset.pop_back();
    }
    int32_t n = StrToInt(Trim(offset));
    if (unit == 'D')
        date = now + n;
    else if (unit == 'M')
        date = IncMonth(now, n);
    else
        date = IncMonth(now, 12 * n);
}

std::string ExportFieldTitle(const TField& field) {
    return field.DisplayLabel().empty() ? field.FieldName() : field.DisplayLabel();
}

// ---------------------------------------------------------------------------
// Spill stream
// ---------------------------------------------------------------------------

TOrvSpillStream::TOrvSpillStream() {
    std::string path = IncludeTrailingPathDelimiter(GetTempDir()) + "orvexportXXXXXX";
    // mkstemp writes the chosen name over the six X, so it needs the string's own writable buffer,
    // and unlink below then sees the real name.
    int fd = ::mkstemp(path.data());
    if (fd < 0)
        throw EFCreateError("No se puede crear el fichero temporal en " + GetTempDir() + ": " + SysErrorMessage(errno));
    // Nobody else opens it, and it goes with the descriptor however the export ends.
    ::unlink(path.c_str());
    file_ = std::make_unique<THandleStream>(fd, true);
}

int64_t TOrvSpillStream::Read(void* buffer, int64_t count) { return file_->Read(buffer, count); }

int64_t TOrvSpillStream::Write(const void* buffer, int64_t count) {
    int64_t n = file_->Write(buffer, count);
    // Keeps the furthest end reached, not the sum of the writes: after 100 bytes, going back to 10
    // and writing 5 ends at 15 and leaves the size at 100.
    if (n > 0) size_ = std::max(size_, file_->Seek(0, soCurrent));
    return n;
}

int64_t TOrvSpillStream::Seek(int64_t offset, TSeekOrigin origin) { return file_->Seek(offset, origin); }

void TOrvSpillStream::MoveTo(TMemoryStream& target) {
    target.Clear();
    // The target gets its full size first because ReadBuffer fills its buffer directly.
    target.SetSize(size_);
    file_->Seek(0, soBeginning);
    if (size_ > 0) file_->ReadBuffer(target.MutableData().data(), size_);
    // Back to the start, so that whoever takes the target reads it from its first byte.
    target.SetPosition(0);
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

namespace {

bool IsIntegerType(TFieldType t) {
    return t == ftSmallint || t == ftInteger || t == ftWord || t == ftAutoInc || t == ftLargeint;
}

bool IsFloatType(TFieldType t) { return t == ftFloat || t == ftCurrency || t == ftFMTBcd; }

bool IsDateType(TFieldType t) { return t == ftDate || t == ftTime || t == ftDateTime || t == ftTimeStamp; }

// The cell text of a SYLK number: the general float form with "." as decimal point.
std::string SylkNumber(double value) {
    std::string s = FloatToStr(value);
    std::replace(s.begin(), s.end(), ',', '.');
    return s;
}

std::string Doubled(const std::string& text, const std::string& quote) {
    // An empty quote has nothing to double. With a double quote, a"b becomes a""b.
    if (quote.empty()) return text;
    return StringReplace(text, quote, quote + quote, rfReplaceAll);
}

}  // namespace

void TOrvExportWriter::WriteLine(const std::string& text) {
    pending_ += text;
    pending_ += "\r\n";
    // Converted in blocks of whole lines: one conversion per line would cost
    // more than the line itself.
    if (pending_.size() >= 65536) Flush();
}

void TOrvExportWriter::Flush() {
    if (pending_.empty()) return;
    std::string bytes = Utf8ToCodePage(pending_, formato_.CodePage);
    // Emptied before the write, so a block whose write failed is not sent again by a later Flush.
    pending_.clear();
    out_.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

void TOrvExportWriter::WriteSylkHeader() {
    formato_.Lineas = 0;
    dataRows_ = 0;
    if (formato_.EsExcel) {
        WriteLine("ID;PWXL;N;E");
        // Must stay the first P record: SYLK counts these from 0, and the date cells refer to this
        // one as P0.
        WriteLine("P;Pdd/mm/yyyy");
        WriteLine("P;EArial;M200");
        WriteLine("P;EArial;M200;L11");
        WriteLine("P;EArial;M200;L13");
    } else if (formato_.EsTexto) {
        // The default date format comes in only when an hour format is set; if both are empty they
        // stay so.
        if (formato_.FormatoFecha.empty() && !formato_.FormatoHora.empty()) formato_.FormatoFecha = "dd/mm/yyyy";
        // The setting holds a backslash and a letter. It becomes the real character here, before
        // the title and the rows use it.
        if (formato_.SeparadorCampos == "\\t")
            formato_.SeparadorCampos = "\t";
        else if (formato_.SeparadorCampos == "\\n")
            formato_.SeparadorCampos = "\n";
    }
}

std::string TOrvExportWriter::TextValue(const std::string& text) const {
    const std::string& delim = formato_.Delimitador;
    const std::string& sep = formato_.SeparadorCampos;
    // A value with the delimiter inside gets it doubled, so a reader finds
    // where it ends; without a delimiter, a value that holds the separator, a
    // line break or a double quote is enclosed in double quotes instead.
    if (!delim.empty()) return delim + Doubled(text, delim) + delim;
    // Reached only without a delimiter. With ";" as separator, a;b is written as "a;b" and 5" as
    // "5""", while plain words go out unchanged.
    bool breaks =
        (!sep.empty() && text.find(sep) != std::string::npos) || text.find_first_of("\r\n\"") != std::string::npos;
    if (breaks) return "\"" + Doubled(text, "\"") + "\"";
    return text;
}

std::string TOrvExportWriter::NumberText(double value) const {
    std::string s = FloatToStr(value);
    const std::string sys(1, FormatSettings().DecimalSeparator);
    // An empty decimal separator keeps the system's: removing it would change the value.
    const std::string& dec = formato_.SeparadorDecimales;
    if (!dec.empty() && dec != sys) {
        // When the wanted mark already occurs in the number, the two marks change places, with "#"
        // holding one of them meanwhile. From "," to ".", 1.234,5 goes through 1.234#5 and 1,234#5
        // to 1,234.5. Replacing directly would leave two equal marks.
        if (s.find(dec) != std::string::npos) {
            s = StringReplace(s, sys, "#", rfReplaceAll);
            s = StringReplace(s, dec, sys, rfReplaceAll);
            s = StringReplace(s, "#", dec, rfReplaceAll);
        } else {
            s = StringReplace(s, sys, dec, rfReplaceAll);
        }
    }
    const std::string& sep = formato_.SeparadorCampos;
    // Checked after the decimal mark is in place, since that mark may be the separator itself: 1,5
    // in a comma-separated file becomes "1,5" in quotes.
    if (!sep.empty() && s.find(sep) != std::string::npos) {
        const std::string q = formato_.Delimitador.empty() ? std::string("\"") : formato_.Delimitador;
        return q + s + q;
    }
    return s;
}

void TOrvExportWriter::WriteExportTitle(TDataSet& query) {
    const TFields& fields = query.Fields();
    if (formato_.EsExcel) {
        for (int i = 0; i < fields.Count(); ++i) {
            const TField& f = *fields[i];
            int width;
            switch (f.DataType()) {
                case ftString:
                case ftFixedChar:
                case ftWideString:
                case ftFixedWideChar:
                    width = f.Size();
                    break;
                case ftDate:
                case ftTime:
                    width = 10;
                    break;
                case ftDateTime:
                    width = 20;
                    break;
                case ftMemo:
                case ftWideMemo:
                    width = 60;
                    break;
                default:
                    width = 11;
                    break;
            }
            width = std::clamp(width, 3, 60);
            // Applied after the limits, so a title may go beyond 60: a one-character field titled
            // "Descripción" goes from 1 to 3 and then to 11.
            width = std::max(width, static_cast<int>(Utf8Length(ExportFieldTitle(f))));
            // First column, last column and width: column 1 with width 12 gives "F;W1 1 12".
            WriteLine("F;W" + IntToStr(i + 1) + " " + IntToStr(i + 1) + " " + IntToStr(width));
        }
    }
    // The column widths above are written even when no title line is wanted.
    if (!formato_.LineaTitulo) return;
    if (!formato_.EsExcel && !formato_.EsTexto) return;
    // The title takes a line number of its own, so the first data row is 2 with a title and 1
    // without.
    ++formato_.Lineas;
    if (formato_.EsExcel) {
        // Only the first cell names the row; SYLK keeps it for the cells that follow, which give
        // just their column.
        for (int i = 0; i < fields.Count(); ++i)
            WriteLine("C;" + (i == 0 ? "Y" + IntToStr(formato_.Lineas) + ";" : std::string()) + "X" + IntToStr(i + 1) +
                      ";K\"" + SylkEscape(ExportFieldTitle(*fields[i])) + "\"");
    } else {
        std::string line;
        for (int i = 0; i < fields.Count(); ++i) {
            if (i > 0) line += formato_.SeparadorCampos;
            line += TextValue(ExportFieldTitle(*fields[i]));
        }
        WriteLine(line);
    }
}

void TOrvExportWriter::WriteExportRow(TDataSet& query) {
    if (!formato_.EsExcel && !formato_.EsTexto) return;
    ++formato_.Lineas;
    ++dataRows_;
    const TFields& fields = query.Fields();
    if (formato_.EsExcel) {
        // The row number goes with the first cell really written, which need not be column 1: if
        // that one is null, row 2 starts with ";Y2;X2". A row of nulls writes nothing but has used
        // its number, so the rows below keep their place.
        bool rowStarted = false;
        for (int i = 0; i < fields.Count(); ++i) {
            const TField& f = *fields[i];
            if (f.IsNull()) continue;
            std::string position =
                (rowStarted ? std::string() : ";Y" + IntToStr(formato_.Lineas)) + ";X" + IntToStr(i + 1);
            const TFieldType t = f.DataType();
            std::string value;
            bool dateFormat = false;
            if (IsIntegerType(t)) {
                value = f.AsString();
            } else if (IsFloatType(t)) {
                value = SylkNumber(f.AsFloat());
            } else if (IsDateType(t)) {
                // Gives the spreadsheet's day number, which counts a 29 February 1900 that never
                // was: 1 March 1900 lies 59 days after 1 January and becomes 61.
                value = SylkNumber(f.AsDateTime() - EncodeDate(1900, 1, 1) + 2);
                dateFormat = true;
            } else {
                std::string text;
                // A text that cannot be read becomes an empty cell, so one bad value does not end
                // the export.
                try {
                    text = f.AsString();
                } catch (const std::exception&) { text.clear(); }
                value = "\"" + SylkEscape(text) + "\"";
            }
            // A date takes two records. The F record sets the format and the position, and the C
            // record after it applies to the same cell, so it carries no position: "F;P0;Y2;X3"
            // and then "C;K" with the number.
            if (dateFormat) {
                WriteLine("F;P0" + position);
                position.clear();
                rowStarted = true;
            }
            if (!value.empty()) {
                WriteLine("C" + position + ";K" + value);
                rowStarted = true;
            }
        }
        return;
    }
    std::string line;
    for (int i = 0; i < fields.Count(); ++i) {
        // Added before the null check, so a null field still keeps its column.
        if (i > 0) line += formato_.SeparadorCampos;
        const TField& f = *fields[i];
        const TFieldType t = f.DataType();
        const bool numeric = IsIntegerType(t) || t == ftFloat || t == ftCurrency;
        if (f.IsNull()) {
            // A null text shows as an empty pair of delimiters and a null number as nothing at
            // all, in line with values, where text is delimited and numbers normally are not.
            if (!numeric) line += formato_.Delimitador + formato_.Delimitador;
            continue;
        }
        if (IsIntegerType(t)) {
            line += IntToStr(f.AsLargeInt());
        } else if (t == ftFloat || t == ftCurrency || t == ftBCD || t == ftFMTBcd) {
            line += NumberText(f.AsFloat());
        } else if (t == ftDate) {
            line += TextValue(FormatDateTime(formato_.FormatoFecha, f.AsDateTime()));
        } else if (t == ftTime) {
            line += TextValue(FormatDateTime(formato_.FormatoHora, f.AsDateTime()));
        } else if (t == ftDateTime || t == ftTimeStamp) {
            TDateTime v = f.AsDateTime();
            std::string text = FormatDateTime(formato_.FormatoFecha, v);
            // Midnight counts as having no time, so such a value is written as its date alone.
            if (TimeOf(v) != 0 && !formato_.FormatoHora.empty()) text += " " + FormatDateTime(formato_.FormatoHora, v);
            line += TextValue(text);
        } else {
            line += TextValue(f.AsString());
        }
    }
    WriteLine(line);
}

void TOrvExportWriter::WriteExportTotals(TDataSet& query) {
    if (!formato_.LineaPie) return;
    if (!formato_.EsExcel && !formato_.EsTexto) return;
    ++formato_.Lineas;
    if (!formato_.EsExcel) return;
    // Lineas already includes the totals line. With a title and three rows it is 5, so d is 5 - 1
    // - 1 = 3 and the sum in row 5 covers rows 2 to 4.
    int32_t d = formato_.Lineas - 1 - (formato_.LineaTitulo ? 1 : 0);
    // Without data rows the range would reach the title or the sum's own cell.
    if (d <= 0) return;
    const TFields& fields = query.Fields();
    bool first = true;
    for (int i = 0; i < fields.Count(); ++i) {
        const TFieldType t = fields[i]->DataType();
        if (!(IsIntegerType(t) || IsFloatType(t))) continue;
        // The range is relative and names no column, so the same formula text serves each numeric
        // column.
        WriteLine("C;" + (first ? "Y" + IntToStr(formato_.Lineas) + ";" : std::string()) + "X" + IntToStr(i + 1) +
                  ";ESUM(R[-" + IntToStr(d) + "]C:R[-1]C)");
        first = false;
    }
}

void TOrvExportWriter::WriteExportEnd() {
    if (formato_.EsExcel) WriteLine("E");
    // What is left in pending_ after the last full block goes out here, so an export that skips
    // this call lacks its final lines.
    Flush();
}
