// A DLL's import slots, for tests that point a call the DLL makes at a wrapper of their own.
#pragma once

#include <windows.h>

namespace vantrel_test {

// Calls visit(name, slot) for each import of `module` taken by name.
template <typename Visit>
void ForEachImportSlot(HMODULE module, Visit visit) {
    auto* base = reinterpret_cast<unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         d->Name != 0; ++d) {
        auto* names = reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal)) continue;
            const char* name =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name;
            visit(name, reinterpret_cast<void**>(&slots->u1.Function));
        }
    }
}

// Points `slot` at `replacement` (the slots are read-only once bound); returns what it held.
inline void* SwapImportSlot(void** slot, void* replacement) {
    DWORD old = 0;
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old);
    void* earlier = *slot;
    *slot = replacement;
    VirtualProtect(slot, sizeof *slot, old, &old);
    return earlier;
}

}  // namespace vantrel_test
