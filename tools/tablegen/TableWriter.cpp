//
// TableWriter.cpp: the generated source files.
//
#include "TableGen.h"

#include <cstring>

namespace tablegen {

TableWriter::~TableWriter()
{
    if (m_File) {
        fclose(m_File);
    }
}

bool TableWriter::Open(const std::string &path, const std::string &family, const std::string &source)
{
    m_File = fopen(path.c_str(), "w");
    if (!m_File) {
        return false;
    }
    fprintf(m_File,
            "//\n"
            "// Made by dsptables (tools/tablegen), family %s, from %s.\n"
            "// Generated at build time; do not edit.\n"
            "//\n",
            family.c_str(), source.c_str());
    return true;
}

bool TableWriter::Close()
{
    bool ok = fflush(m_File) == 0 && !ferror(m_File);
    ok = fclose(m_File) == 0 && ok;
    m_File = nullptr;
    return ok;
}

void TableWriter::Include(const char *header)
{
    fprintf(m_File, "#include \"%s\"\n", header);
}

void TableWriter::Comment(const std::string &text)
{
    fprintf(m_File, "\n// %s\n", text.c_str());
}

void TableWriter::Line(const std::string &text)
{
    fprintf(m_File, "%s\n", text.c_str());
}

void TableWriter::FloatArray(const char *name, const std::vector<double> &values)
{
    fprintf(m_File, "\nconst FLOAT %s[%zu] = {", name, values.size());
    for (size_t i = 0; i < values.size(); i++) {
        // Nine significant digits give every float back exactly.
        char text[48];
        snprintf(text, sizeof(text), "%.9g", static_cast<double>(static_cast<float>(values[i])));
        if (!strpbrk(text, ".en")) {
            strcat(text, ".0");
        }
        fprintf(m_File, "%s%sf,", i % 6 == 0 ? "\n    " : " ", text);
    }
    fprintf(m_File, "\n};\n");
}

} // namespace tablegen
