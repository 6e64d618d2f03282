// The built launcher files themselves: PE headers and imports read from the
// file, resources read with the platform's resource calls, and the icon the
// shell shows.

#include <gtest/gtest.h>

#include <windows.h>
#include <imagehlp.h>
#include <shellapi.h>

#include "disc_fixture.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// One expected icon image: its edge in pixels and its colour depth in bits per pixel. The real 256
// is written here, although the one-byte field in the file cannot hold it; the comparison reduces
// it.
struct IconImage {
    int size;
    int bits;
};

// The order of images counts, because the test compares them index by index with the entries of
// the group in the file.
struct IconGroup {
    WORD id;
    std::vector<IconImage> images;
};

// The parameter of ProgramFileTest, describing one launcher. The groups stand in the order in
// which the resource enumeration returns them, which is checked as well as their IDs.
struct ProgramFile {
    const char *name;
    std::vector<IconGroup> groups;
    bool alphaAllZero;      // transparency from the AND mask alone
    bool sameImageInGroups; // both groups hold one and the same image
};

// Sorted by depth first and size second, as the entries stand in the group. Reordering this list
// makes the image test fail even when the same images are present.
const std::vector<IconImage> kClassicImages = {{48, 4}, {32, 4}, {16, 4}, {48, 8}, {32, 8},
                                               {16, 8}, {48, 32}, {32, 32}, {16, 32}};

// A new row runs through each TEST_P below. Corvanta has two different groups, of five and nine
// images; Marlisset has one 32-pixel image in each group, so the shell test cannot tell its groups
// apart and skips that comparison.
const ProgramFile kProgramFiles[] = {
    {"Corvanta", {{108, {{256, 32}, {128, 32}, {48, 32}, {32, 32}, {16, 32}}}, {109, kClassicImages}}, false, false},
    {"Marlisset", {{108, {{32, 32}}}, {109, {{32, 32}}}}, true, true},
};

// googletest finds this overload through the argument's type and prints the name in failure
// messages instead of a dump of the struct's bytes.
void PrintTo(const ProgramFile &file, std::ostream *os) { *os << file.name; }

std::string PathOf(const ProgramFile &file) { return LauncherFolder() + "\\" + file.name + ".exe"; }

// DLL names in an import table may be written in mixed case, so they are lowered before they serve
// as map keys.
std::string Lower(std::string s)
{
    // tolower is undefined for negative values other than EOF, so each character passes through
    // unsigned char first.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// ------------------------------------------------------------ the PE image, read from the file

struct PeImage {
    // nt points into this buffer, so it must not be resized or replaced once the constructor has
    // run.
    std::vector<char> bytes;
    // Stays null when the file cannot be read, is too short or lacks the DOS signature. The other
    // members dereference it, so a test asserts that it is set before calling them.
    const IMAGE_NT_HEADERS *nt = nullptr;

    // IMAGE_NT_HEADERS takes the 32-bit or 64-bit layout of this test's own build, so the optional
    // header reads correctly only for a launcher of the same architecture.
    explicit PeImage(const std::string &path)
    {
        // A file that does not open yields no bytes, which leaves nt null instead of raising an
        // error here.
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(bytes.data());
        if (bytes.size() > sizeof(*dos) && dos->e_magic == IMAGE_DOS_SIGNATURE)
            nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(bytes.data() + dos->e_lfanew);
    }

    const IMAGE_DATA_DIRECTORY &Directory(int index) const { return nt->OptionalHeader.DataDirectory[index]; }

    // Where the byte at a relative virtual address lies in the file.
    const char *At(DWORD rva) const
    {
        // Sections lie at different offsets in memory and in the file, so the distance from the
        // section's start is carried over. With VirtualAddress 0x2000 and PointerToRawData 0x600,
        // the address 0x2010 is found at file offset 0x610.
        const IMAGE_SECTION_HEADER *section = IMAGE_FIRST_SECTION(nt);
        for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
            if (rva >= section->VirtualAddress && rva < section->VirtualAddress + section->Misc.VirtualSize)
                return bytes.data() + section->PointerToRawData + (rva - section->VirtualAddress);
        }
        // An address outside the sections, such as the 0 of an absent directory, gives null.
        // Imports relies on that to return an empty map for a program without an import table.
        return nullptr;
    }

    // Imported DLL (lower case) -> the names of the calls imported from it.
    std::map<std::string, std::set<std::string>> Imports() const
    {
        std::map<std::string, std::set<std::string>> imports;
        const auto *descriptor =
            reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(At(Directory(IMAGE_DIRECTORY_ENTRY_IMPORT).VirtualAddress));
        // The table has no count; a descriptor whose Name is zero ends it.
        for (; descriptor && descriptor->Name; ++descriptor) {
            // Two descriptors that name the same DLL share one set, since the key is the lowered
            // name.
            std::set<std::string> &calls = imports[Lower(At(descriptor->Name))];
            // OriginalFirstThunk leads to the lookup table, which keeps the names even where the
            // parallel address table has been bound to real addresses.
            const auto *thunk = reinterpret_cast<const IMAGE_THUNK_DATA *>(At(descriptor->OriginalFirstThunk));
            for (; thunk && thunk->u1.AddressOfData; ++thunk) {
                // An import by ordinal has no name to record, so it adds nothing to the set,
                // though its DLL still has an entry in the map.
                if (!IMAGE_SNAP_BY_ORDINAL(thunk->u1.Ordinal)) {
                    // The thunk holds a relative virtual address here, which needs the same
                    // translation as the others. The structure found there starts with a two-byte
                    // hint, and the name follows it.
                    const auto *byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(
                        At(static_cast<DWORD>(thunk->u1.AddressOfData)));
                    calls.insert(reinterpret_cast<const char *>(byName->Name));
                }
            }
        }
        return imports;
    }
};

// Holds no state of its own: each test opens the file named by GetParam() afresh, so the tests can
// run in any order.
class ProgramFileTest : public testing::TestWithParam<ProgramFile> {};

TEST_P(ProgramFileTest, IsAHardenedGuiProgramWithoutTimeStamp)
{
    const PeImage image(PathOf(GetParam()));
    // A fatal check, because the lines after it read through nt.
    ASSERT_NE(image.nt, nullptr) << "not a PE file";
    const IMAGE_OPTIONAL_HEADER &optional = image.nt->OptionalHeader;

    EXPECT_EQ(optional.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
    // Built for the same architecture as this test.
    EXPECT_EQ(image.nt->FileHeader.Machine, sizeof(void *) == 8 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386);
    EXPECT_EQ(image.nt->FileHeader.TimeDateStamp, 0u) << "a time stamp makes builds differ";

    // The flags differ by architecture: the bits add up to 0x160 in a 64-bit build and 0x540 in a
    // 32-bit one.
    WORD required = IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE | IMAGE_DLLCHARACTERISTICS_NX_COMPAT;
    if (sizeof(void *) == 8)
        required |= IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA;
    else
        required |= IMAGE_DLLCHARACTERISTICS_NO_SEH; // no handler, so nothing for SafeSEH to list
    // Masking first lets the file carry further characteristics without failing; only a missing
    // required bit counts.
    EXPECT_EQ(optional.DllCharacteristics & required, required);
    // ASLR moves the image only if it can be relocated.
    EXPECT_FALSE(image.nt->FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED);
    EXPECT_NE(image.Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC).Size, 0u);
}

// Started from a disc or a share, Windows copies the program to the page file
// first, so that a disc changed while the launcher waits cannot take away the
// pages of its code (Wine ignores the flags). The flags are set after linking,
// so the checksum must be the one the file's bytes give, as Windows' own
// CheckSumMappedFile computes it.
TEST_P(ProgramFileTest, RunsFromThePageFileAndCarriesItsTrueChecksum)
{
    const PeImage image(PathOf(GetParam()));
    ASSERT_NE(image.nt, nullptr);
    // Together 0xC00. Comparing with the whole mask below demands both bits, where a plain truth
    // test would accept either one.
    const WORD runFromSwap = IMAGE_FILE_REMOVABLE_RUN_FROM_SWAP | IMAGE_FILE_NET_RUN_FROM_SWAP;
    EXPECT_EQ(image.nt->FileHeader.Characteristics & runFromSwap, runFromSwap);

    DWORD inHeader = 0, computed = 0;
    ASSERT_EQ(MapFileAndCheckSumA(PathOf(GetParam()).c_str(), &inHeader, &computed), static_cast<DWORD>(CHECKSUM_SUCCESS));
    // A header without a checksum holds 0, so this check reports that case apart from a checksum
    // that no longer matches the file.
    EXPECT_NE(inHeader, 0u) << "no checksum in the header";
    EXPECT_EQ(inHeader, computed);
}

TEST_P(ProgramFileTest, ImportsOnlySystemDllsAndTheAnsiCalls)
{
    const PeImage image(PathOf(GetParam()));
    ASSERT_NE(image.nt, nullptr);
    const auto imports = image.Imports();

    std::set<std::string> dlls;
    for (const auto &entry : imports)
        dlls.insert(entry.first);
    // An exact comparison: a newly imported DLL fails the test just as a missing one does. The
    // calls from user32.dll are held to an exact set too, while for kernel32.dll the named calls
    // need only be present.
    EXPECT_EQ(dlls, (std::set<std::string>{"kernel32.dll", "msvcrt.dll", "user32.dll"}));

    // GetForegroundWindow names the owner of the consent prompt.
    EXPECT_EQ(imports.at("user32.dll"), (std::set<std::string>{"EnumWindows", "GetForegroundWindow",
                                                                "GetWindowThreadProcessId", "SetForegroundWindow",
                                                                "ShowWindow"}));
    // The shell and COM libraries are not imported: they are loaded from the
    // system folder only when a child needs administrator rights.
    const std::set<std::string> &kernel32 = imports.at("kernel32.dll");
    for (const char *call : {"CreateProcessA", "WaitForSingleObject", "CloseHandle", "GetLastError", "GetSystemDirectoryA",
                             "LoadLibraryExA", "GetProcAddress"})
        EXPECT_TRUE(kernel32.count(call)) << call << " is not imported";
    // The start through the shell resolves its full paths with the wide
    // calls, so that a disc in a folder outside the ANSI code page is named
    // whole; nothing else uses them.
    const std::set<std::string> wideCalls = {"GetFullPathNameW", "GetCurrentDirectoryW"};
    for (const std::string &call : wideCalls)
        EXPECT_TRUE(kernel32.count(call)) << call << " is not imported";
    for (const auto &entry : imports) {
        // Wide calls are recognised by a capital W at the end: CreateProcessW would fail,
        // GetFullPathNameW passes because it is listed, and ShowWindow passes because its last
        // letter is small.
        for (const std::string &call : entry.second) {
            EXPECT_TRUE(wideCalls.count(call) || call.back() != 'W') << entry.first << " " << call
                                                                     << ": a wide-character call";
        }
    }
}

// ------------------------------------------------------------ resources, through the platform's calls

using ResourceKey = std::pair<ULONG_PTR, ULONG_PTR>; // type, id

using ResourceMap = std::map<ResourceKey, std::vector<WORD>>;

// Callbacks of the resource enumeration; they are stdcall on x86, so no lambdas.
BOOL CALLBACK AddLanguage(HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR languages)
{
    // The LONG_PTR carries the address of the caller's vector through the system call. Returning
    // TRUE asks for the next item; FALSE would end the enumeration early.
    reinterpret_cast<std::vector<WORD> *>(languages)->push_back(language);
    return TRUE;
}

// An integer ID travels as the pointer value itself, so the group made with MAKEINTRESOURCE(108)
// gets the key 108 without following a pointer.
BOOL CALLBACK AddResource(HMODULE module, LPCSTR type, LPSTR name, LONG_PTR found)
{
    // Indexing creates the entry, and the reference stays valid while the nested enumeration
    // appends the languages to it.
    auto &languages = (*reinterpret_cast<ResourceMap *>(found))[{reinterpret_cast<ULONG_PTR>(type),
                                                                 reinterpret_cast<ULONG_PTR>(name)}];
    EnumResourceLanguagesA(module, type, name, AddLanguage, reinterpret_cast<LONG_PTR>(&languages));
    return TRUE;
}

BOOL CALLBACK AddResourcesOfType(HMODULE module, LPSTR type, LONG_PTR found)
{
    // Hands the address of the map on unchanged, so that types, names and languages are gathered
    // into one ResourceMap by three nested enumerations.
    EnumResourceNamesA(module, type, AddResource, found);
    return TRUE;
}

BOOL CALLBACK AddName(HMODULE, LPCSTR, LPSTR name, LONG_PTR names)
{
    reinterpret_cast<std::vector<ULONG_PTR> *>(names)->push_back(reinterpret_cast<ULONG_PTR>(name));
    return TRUE;
}

// Every (type, id) in the module with the languages of each.
ResourceMap ResourcesOf(HMODULE module)
{
    ResourceMap found;
    EnumResourceTypesA(module, AddResourcesOfType, reinterpret_cast<LONG_PTR>(&found));
    return found;
}

// Keeps the order of the enumeration, which ResourcesOf loses because its map sorts by key. The
// order matters since the shell takes the first group as the program's main icon.
std::vector<ULONG_PTR> GroupIdsInOrder(HMODULE module)
{
    std::vector<ULONG_PTR> ids;
    EnumResourceNamesA(module, RT_GROUP_ICON, AddName, reinterpret_cast<LONG_PTR>(&ids));
    return ids;
}

// Copies the bytes, so the result does not depend on the module staying loaded. A resource that is
// not found gives an empty string, from which GroupEntries makes an empty list.
std::string ResourceBytes(HMODULE module, ULONG_PTR id, LPCSTR type)
{
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(id), type);
    if (!found)
        return {};
    const char *data = static_cast<const char *>(LockResource(LoadResource(module, found)));
    return std::string(data, SizeofResource(module, found));
}

#pragma pack(push, 2)
// Two-byte packing keeps this at the 14 bytes it has in the resource. With default alignment it
// would grow to 16, and the second and later entries would be read from the wrong place.
struct GroupIconEntry { // GRPICONDIRENTRY
    // One byte cannot hold 256, so a width or height of 256 is stored as 0.
    BYTE width, height, colourCount, reserved;
    WORD planes, bitCount;
    DWORD bytesInRes;
    // The resource ID of the RT_ICON that holds the image, which the tests pass to ResourceBytes.
    WORD id;
};
struct GroupIconHeader { // GRPICONDIR
    WORD reserved, type, count;
};
#pragma pack(pop)

// Returns the entries that fit whole into the data, whatever the header's count says. A count of 3
// over 34 bytes gives two entries: 6 + 2 * 14 is 34, while a third would need 48. Data shorter
// than the header gives none.
std::vector<GroupIconEntry> GroupEntries(const std::string &group)
{
    std::vector<GroupIconEntry> entries;
    if (group.size() < sizeof(GroupIconHeader))
        return entries;
    GroupIconHeader header;
    std::memcpy(&header, group.data(), sizeof(header));
    for (WORD i = 0; i < header.count && sizeof(header) + (i + 1u) * sizeof(GroupIconEntry) <= group.size(); ++i) {
        GroupIconEntry entry;
        // Copied instead of cast, because the bytes of a string need not be aligned for the
        // structure.
        std::memcpy(&entry, group.data() + sizeof(header) + i * sizeof(GroupIconEntry), sizeof(entry));
        entries.push_back(entry);
    }
    return entries;
}

// Bitmap rows are padded to whole 32-bit units. A row of 48 pixels takes 24 bytes at 4 bits, and 8
// bytes at 1 bit, where 6 would hold the pixels.
size_t RowBytes(int width, int bits) { return static_cast<size_t>((width * bits + 31) / 32 * 4); }

// Maps a launcher as data for the resource calls, so none of its code runs and its imports are not
// loaded. The module is null when loading fails, which each test asserts against first, and is
// freed when the object leaves its scope.
struct DataFile {
    HMODULE module;
    explicit DataFile(const std::string &path)
        : module(LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE))
    {
    }
    ~DataFile()
    {
        if (module)
            FreeLibrary(module);
    }
};

TEST_P(ProgramFileTest, HasOnlyItsIconResourcesAllInUsEnglish)
{
    DataFile file(PathOf(GetParam()));
    ASSERT_NE(file.module, nullptr);
    std::set<ULONG_PTR> types;
    for (const auto &resource : ResourcesOf(file.module)) {
        types.insert(resource.first.first);
        // Comparing the whole list also catches a resource stored a second time in another
        // language.
        EXPECT_EQ(resource.second, std::vector<WORD>{1033})
            << "type " << resource.first.first << ", id " << resource.first.second;
    }
    // Icons and icon groups only: no version resource, no manifest.
    EXPECT_EQ(types, (std::set<ULONG_PTR>{3 /* RT_ICON */, 14 /* RT_GROUP_ICON */}));

    std::vector<ULONG_PTR> expectedGroups;
    for (const IconGroup &group : GetParam().groups)
        expectedGroups.push_back(group.id);
    // Compared in order, so swapping the two groups fails even though the IDs are the same.
    EXPECT_EQ(GroupIdsInOrder(file.module), expectedGroups);
}

TEST_P(ProgramFileTest, IconGroupsHoldExactlyTheImagesAsUncompressedBitmaps)
{
    DataFile file(PathOf(GetParam()));
    ASSERT_NE(file.module, nullptr);
    for (const IconGroup &group : GetParam().groups) {
        SCOPED_TRACE("group " + std::to_string(group.id));
        const std::vector<GroupIconEntry> entries = GroupEntries(ResourceBytes(file.module, group.id, RT_GROUP_ICON));
        // Fatal, because the loop indexes group.images by the position of the entry.
        ASSERT_EQ(entries.size(), group.images.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            const IconImage &want = group.images[i];
            const GroupIconEntry &entry = entries[i];
            SCOPED_TRACE("image " + std::to_string(i) + ": " + std::to_string(want.size) + " px at " +
                         std::to_string(want.bits) + " bpp");
            // Matches the one-byte field: 256 % 256 gives the 0 that stands for 256, and smaller
            // sizes such as 48 are unchanged.
            EXPECT_EQ(entry.width, want.size % 256);
            EXPECT_EQ(entry.height, want.size % 256);
            EXPECT_EQ(entry.bitCount, want.bits);
            EXPECT_EQ(entry.planes, 1);
            // The field counts colours in one byte, so 16 fits for 4 bits, while the 256 colours
            // of 8 bits and the deeper images are written as 0.
            EXPECT_EQ(entry.colourCount, want.bits == 4 ? 16 : 0);

            const std::string image = ResourceBytes(file.module, entry.id, RT_ICON);
            ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER));
            EXPECT_EQ(image.size(), entry.bytesInRes);
            BITMAPINFOHEADER header;
            std::memcpy(&header, image.data(), sizeof(header));
            // A PNG frame starts with its own signature, which would be read as a different
            // biSize. Stopping here keeps the checks below from interpreting it as bitmap fields.
            ASSERT_EQ(header.biSize, sizeof(BITMAPINFOHEADER)) << "not a bitmap (a PNG frame?)";
            EXPECT_EQ(header.biWidth, want.size);
            EXPECT_EQ(header.biHeight, 2 * want.size) << "colours and mask";
            EXPECT_EQ(header.biBitCount, want.bits);
            EXPECT_EQ(header.biCompression, static_cast<DWORD>(BI_RGB));
            // Four bytes per colour: 64 bytes at 4 bits and 1024 at 8 bits. Images at 32 bits have
            // no palette.
            const size_t palette = want.bits <= 8 ? (size_t{1} << want.bits) * sizeof(RGBQUAD) : 0;
            const size_t size = static_cast<size_t>(want.size);
            // The exact size leaves no room for missing mask rows or trailing bytes. For 32 pixels
            // at 4 bits it is 40 + 64 + 32 * (16 + 4) = 744.
            EXPECT_EQ(image.size(), sizeof(header) + palette + size * (RowBytes(want.size, want.bits) +
                                                                      RowBytes(want.size, 1)));
        }
    }
}

// The colour and mask bits of one 32 bpp icon image.
struct Image32 {
    int size = 0;
    // Shares its index with masked: the pixel at column x of row y, counted from the bottom, is y
    // * size + x in both.
    std::vector<RGBQUAD> pixels; // bottom-up
    std::vector<bool> masked;    // bottom-up; true: transparent
};

// Takes an image of 32 bits per pixel, where the colours follow the header directly with no
// palette between. The caller selects such images by their bitCount.
Image32 Decode32(const std::string &image)
{
    Image32 out;
    BITMAPINFOHEADER header;
    std::memcpy(&header, image.data(), sizeof(header));
    // Taken from the width, because the height in the header counts the colour rows and the mask
    // rows together.
    out.size = header.biWidth;
    const size_t count = static_cast<size_t>(out.size) * static_cast<size_t>(out.size);
    out.pixels.resize(count);
    std::memcpy(out.pixels.data(), image.data() + sizeof(header), count * sizeof(RGBQUAD));
    const char *mask = image.data() + sizeof(header) + count * sizeof(RGBQUAD);
    // Mask rows are padded like colour rows, so stepping by size / 8 would drift out of place for
    // an image of 48 pixels.
    const size_t stride = RowBytes(out.size, 1);
    for (size_t y = 0; y < static_cast<size_t>(out.size); ++y) {
        // The highest bit of a mask byte is its leftmost pixel. Column 10 is in byte 1 of the row,
        // under the bit 0x80 >> 2, which is 0x20.
        for (size_t x = 0; x < static_cast<size_t>(out.size); ++x)
            out.masked.push_back((static_cast<unsigned char>(mask[y * stride + x / 8]) & (0x80 >> (x % 8))) != 0);
    }
    return out;
}

TEST_P(ProgramFileTest, TrueColourImagesCarryTheirTransparencyAsTheyShould)
{
    DataFile file(PathOf(GetParam()));
    ASSERT_NE(file.module, nullptr);
    std::vector<std::string> images;
    for (const IconGroup &group : GetParam().groups) {
        for (const GroupIconEntry &entry : GroupEntries(ResourceBytes(file.module, group.id, RT_GROUP_ICON))) {
            if (entry.bitCount == 32)
                images.push_back(ResourceBytes(file.module, entry.id, RT_ICON));
        }
    }
    // Without this, a file with no 32-bit image would pass, since the loop below would check
    // nothing.
    ASSERT_FALSE(images.empty());
    for (const std::string &bytes : images) {
        const Image32 image = Decode32(bytes);
        SCOPED_TRACE(std::to_string(image.size) + " px");
        const size_t count = image.pixels.size();
        const size_t masked = static_cast<size_t>(std::count(image.masked.begin(), image.masked.end(), true));
        EXPECT_GT(masked, 0u) << "the mask marks no transparent pixel";
        EXPECT_LT(masked, count) << "the mask hides the whole image";
        const size_t zeroAlpha = static_cast<size_t>(std::count_if(
            image.pixels.begin(), image.pixels.end(), [](const RGBQUAD &p) { return p.rgbReserved == 0; }));
        for (size_t i = 0; i < count; ++i) {
            const RGBQUAD &p = image.pixels[i];
            // Drawing by mask keeps the background where the bit is set and then combines it with
            // the colour by XOR, so a colour other than black would change the background there.
            if (image.masked[i]) {
                EXPECT_TRUE(p.rgbRed == 0 && p.rgbGreen == 0 && p.rgbBlue == 0 && p.rgbReserved == 0)
                    << "a masked pixel must leave the background as it is (pixel " << i << ")";
            } else if (!GetParam().alphaAllZero) {
                EXPECT_NE(p.rgbReserved, 0) << "a shown pixel must not be fully transparent (pixel " << i << ")";
            }
        }
        // Windows falls back on the mask when the alpha bytes are all zero. A single other value
        // would make it use the alpha channel, and the shown pixels whose alpha is zero would then
        // vanish.
        if (GetParam().alphaAllZero) {
            EXPECT_EQ(zeroAlpha, count) << "every alpha byte must be zero";
        } else {
            EXPECT_LT(zeroAlpha, count) << "an alpha channel that is all zero";
        }
    }
}

// Compares the image bytes and not the icon IDs, so it holds whether the groups share one RT_ICON
// or refer to two identical copies.
TEST(MarlissetFile, BothIconGroupsHoldTheSameImage)
{
    DataFile file(LauncherFolder() + "\\Marlisset.exe");
    ASSERT_NE(file.module, nullptr);
    const auto first = GroupEntries(ResourceBytes(file.module, 108, RT_GROUP_ICON));
    const auto second = GroupEntries(ResourceBytes(file.module, 109, RT_GROUP_ICON));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(ResourceBytes(file.module, first[0].id, RT_ICON), ResourceBytes(file.module, second[0].id, RT_ICON));
}

// ------------------------------------------------------------ the shell's view

// The colour and mask bits of an icon as the system renders them into bitmaps.
std::vector<BYTE> IconBits(HICON icon)
{
    std::vector<BYTE> bits;
    ICONINFO info = {};
    // A null icon or a failed query gives an empty result, which the shell test tells apart from a
    // rendered icon with its own assertion.
    if (!icon || !GetIconInfo(icon, &info))
        return bits;
    HDC dc = GetDC(nullptr);
    // GetIconInfo creates both bitmaps for the caller, who must delete them, as the end of the
    // loop does. An icon without a colour bitmap has a null hbmColor, which is skipped.
    for (HBITMAP bitmap : {info.hbmColor, info.hbmMask}) {
        BITMAP bm = {};
        if (!bitmap || !GetObjectA(bitmap, sizeof(bm), &bm))
            continue;
        BITMAPINFOHEADER header = {};
        header.biSize = sizeof(header);
        header.biWidth = bm.bmWidth;
        header.biHeight = bm.bmHeight;
        header.biPlanes = 1;
        // Asking for 32 bits whatever the bitmap's own depth puts colours and mask into one form.
        // Rows then need no padding, so a 32 by 32 bitmap fills 4096 bytes.
        header.biBitCount = 32;
        header.biCompression = BI_RGB;
        std::vector<BYTE> part(static_cast<size_t>(bm.bmWidth) * static_cast<size_t>(bm.bmHeight) * 4);
        GetDIBits(dc, bitmap, 0, static_cast<UINT>(bm.bmHeight), part.data(),
                  reinterpret_cast<BITMAPINFO *>(&header), DIB_RGB_COLORS);
        // The mask is appended after the colours, so two icons that differ only in their
        // transparency still compare as different.
        bits.insert(bits.end(), part.begin(), part.end());
        DeleteObject(bitmap);
    }
    ReleaseDC(nullptr, dc);
    return bits;
}

std::vector<BYTE> ShellIconBits(const std::string &path, int index)
{
    HICON large = nullptr;
    // One large icon is requested, so a result other than 1 means that there is none at this index
    // or that the call failed.
    if (ExtractIconExA(path.c_str(), index, &large, nullptr, 1) != 1)
        return {};
    std::vector<BYTE> bits = IconBits(large);
    // The extracted icon belongs to the caller, and IconBits has already copied what is needed.
    DestroyIcon(large);
    return bits;
}

TEST_P(ProgramFileTest, ShellFindsTwoIconsAndShowsTheMainGroupFirst)
{
    const std::string path = PathOf(GetParam());
    // Index -1 with no output arrays asks for the number of icons. It counts groups and not
    // images, so Corvanta with its 14 images still gives 2.
    EXPECT_EQ(ExtractIconExA(path.c_str(), -1, nullptr, nullptr, 0), 2u);
    const std::vector<BYTE> shown = ShellIconBits(path, 0);
    // Two failed extractions would both be empty and compare equal, so the first must be shown to
    // hold something.
    ASSERT_FALSE(shown.empty());
    // A negative index asks for the icon group of that resource ID.
    EXPECT_EQ(shown, ShellIconBits(path, -108));
    // With the same image in both groups the rendered bits are equal, and they cannot show which
    // group the shell chose.
    if (!GetParam().sameImageInGroups) {
        EXPECT_NE(shown, ShellIconBits(path, -109)) << "the shell shows the second group";
    }
}

// Names each instance after its launcher instead of a number. googletest requires these names to
// be unique and made of letters, digits and underscores.
std::string ProgramFileName(const testing::TestParamInfo<ProgramFile> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(BothLaunchers, ProgramFileTest, testing::ValuesIn(kProgramFiles), ProgramFileName);

} // namespace
