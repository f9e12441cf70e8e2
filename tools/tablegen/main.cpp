//
// dsptables: makes one family of the driver's constant signal-processing tables.
//
//   dsptables --family NAME --sofa FILE.sofa --out FILE.cpp
//
// Exit status: 0 the file is written; 1 the family failed or the file could not be written;
// 2 bad arguments or an unknown family. See TableGen.h for how a family is added.
//
#include "TableGen.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace tablegen {

bool GenerateVirtualizer(const TableContext &context, TableWriter &out);

// One entry per source file in families/, named as the file.
static const TableFamily g_Families[] = {
    { "Virtualizer", GenerateVirtualizer },
    { nullptr, nullptr },
};

void Fail(const char *family, const std::string &message)
{
    fprintf(stderr, "dsptables: %s: %s\n", family, message.c_str());
}

} // namespace tablegen

namespace {

const char kUsage[] = "usage: dsptables --family NAME --sofa FILE.sofa --out FILE.cpp\n";

const char *BaseName(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

} // namespace

int main(int argc, char **argv)
{
    std::string family, out;
    tablegen::TableContext context;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--family")) {
            family = argv[i + 1];
        } else if (!strcmp(argv[i], "--sofa")) {
            context.sofaPath = argv[i + 1];
        } else if (!strcmp(argv[i], "--out")) {
            out = argv[i + 1];
        } else {
            fputs(kUsage, stderr);
            return 2;
        }
    }
    if (argc % 2 != 1 || family.empty() || context.sofaPath.empty() || out.empty()) {
        fputs(kUsage, stderr);
        return 2;
    }

    const tablegen::TableFamily *entry = tablegen::g_Families;
    while (entry->name && family != entry->name) {
        entry++;
    }
    if (!entry->name) {
        fprintf(stderr, "dsptables: no table family '%s' (add it to the list in main.cpp)\n",
                family.c_str());
        return 2;
    }

    tablegen::TableWriter writer;
    if (!writer.Open(out, family, BaseName(context.sofaPath))) {
        fprintf(stderr, "dsptables: cannot write %s\n", out.c_str());
        return 1;
    }
    bool generated = entry->generate(context, writer);
    if (!writer.Close() || !generated) {
        // Leave no half-written file behind for the next build to take as up to date.
        remove(out.c_str());
        if (generated) {
            fprintf(stderr, "dsptables: cannot write %s\n", out.c_str());
        }
        return 1;
    }
    return 0;
}
