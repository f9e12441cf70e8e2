//
// TerminalEntity.cpp: terminals with their categories, jack records and feature record.
//

#include "model/TerminalEntity.h"

CTerminalEntity::CTerminalEntity(PUNKNOWN UnknownOuter, ULONG Id, ULONG Kind)
    : CTopoEntity(UnknownOuter, Id, Kind),
      m_CategoryCount(0),
      m_Categories(NULL),
      m_CurrentCategory(0),
      m_JackCount(0),
      m_Jacks(NULL)
{
    // The feature record reads as all zeros through GetFeatureRecord until something fills it.
    RtlZeroMemory(&m_FeatureRecord, sizeof(m_FeatureRecord));
}

CTerminalEntity::~CTerminalEntity()
{
    // Frees the categories and jack records; the CTopoEntity destructor then frees the source ids.
    FreeTerminal();
}

STDMETHODIMP_(NTSTATUS) CTerminalEntity::NonDelegatingQueryInterface(REFIID Interface,
                                                                     PVOID *Object)
{
    // The base answers IUnknown and ITopoEntity. ITerminal is tried only when that fails and
    // Object is non-null, so a null Object returns the base's STATUS_INVALID_PARAMETER.
    NTSTATUS status = CTopoEntity::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || !Object) {
        return status;
    }

    if (IsEqualGUID(Interface, IID_ITerminal)) {
        *Object = PVOID(PTERMINAL(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }

    // The caller gets its own reference on the returned interface and must Release it.
    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CTerminalEntity::InitializeTerminal(ULONG SourceCount, const ULONG *SourceIds,
                                             ULONG CategoryCount, const ULONG *Categories,
                                             ULONG JackCount, const JackDescriptionRecord *Jacks)
{
    PAGED_CODE();

    NTSTATUS status = STATUS_SUCCESS;

    // These checks run before any state changes, so a rejected call keeps the previous categories
    // and jacks. Jacks may be NULL only when JackCount is zero.
    if (CategoryCount < 1 || CategoryCount > TERMINAL_MAX_CATEGORIES || !Categories ||
        (JackCount && !Jacks)) {
        return STATUS_INVALID_PARAMETER;
    }

    // The old arrays go before the new ones are allocated. From here, any failure leaves the
    // terminal with no categories and no jacks.
    FreeTerminal();

    SIZE_T categoriesSize = SIZE_T(CategoryCount) * sizeof(ULONG);
    SIZE_T jacksSize = SIZE_T(JackCount) * sizeof(JackDescriptionRecord);

    m_Categories = PULONG(ExAllocatePoolWithTag(PagedPool, categoriesSize, TERMINAL_POOL_TAG));
    if (!m_Categories) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    if (JackCount) {
        m_Jacks = PJACK_DESCRIPTION_RECORD(
            ExAllocatePoolWithTag(PagedPool, jacksSize, TERMINAL_POOL_TAG));
        if (!m_Jacks) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto Exit;
        }
    }

    // The sources are set only after both allocations succeed. If setting them fails, the new
    // arrays are freed at Exit.
    status = CTopoEntity::Initialize(SourceCount, SourceIds);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }

    RtlCopyMemory(m_Categories, Categories, categoriesSize);
    m_CategoryCount = CategoryCount;
    // The first category becomes current. For example, Categories {HP, SPK} makes HP current.
    m_CurrentCategory = Categories[0];
    if (JackCount) {
        RtlCopyMemory(m_Jacks, Jacks, jacksSize);
    }
    // With JackCount zero, m_Jacks stays NULL and the count is zero.
    m_JackCount = JackCount;

Exit:
    if (!NT_SUCCESS(status)) {
        // Frees whichever arrays were allocated and zeroes both counts. m_CurrentCategory keeps
        // its value.
        FreeTerminal();
    }
    return status;
}

VOID CTerminalEntity::FreeTerminal()
{
    if (m_Categories) {
        ExFreePoolWithTag(m_Categories, TERMINAL_POOL_TAG);
        // Nulling each pointer lets FreeTerminal run again, from InitializeTerminal and from the
        // destructor, without freeing anything twice.
        m_Categories = NULL;
    }
    if (m_Jacks) {
        ExFreePoolWithTag(m_Jacks, TERMINAL_POOL_TAG);
        m_Jacks = NULL;
    }
    m_CategoryCount = 0;
    m_JackCount = 0;
}

STDMETHODIMP_(NTSTATUS) CTerminalEntity::GetCategory(PULONG Category)
{
    PAGED_CODE();

    if (!Category) {
        return STATUS_INVALID_PARAMETER;
    }
    *Category = m_CurrentCategory;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CTerminalEntity::GetCategoryCount(PULONG Count)
{
    PAGED_CODE();

    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = m_CategoryCount;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CTerminalEntity::GetCategories(PULONG Categories)
{
    PAGED_CODE();

    // No size is passed in: the buffer must hold m_CategoryCount ULONGs, the count
    // GetCategoryCount reports.
    if (!Categories) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_CategoryCount) {
        RtlCopyMemory(Categories, m_Categories, m_CategoryCount * sizeof(ULONG));
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CTerminalEntity::SelectCategory(ULONG Category)
{
    PAGED_CODE();

    // Only a listed category can become current. With the list {SPK, HP}, selecting Line (6)
    // returns STATUS_INVALID_PARAMETER and leaves the current category as it was.
    for (ULONG i = 0; i < m_CategoryCount; i++) {
        if (m_Categories[i] == Category) {
            m_CurrentCategory = Category;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CTerminalEntity::GetJackCount(PULONG Count, ULONG TypeIndex)
{
    PAGED_CODE();
    // TypeIndex is ignored: every index reports the same jack count.
    UNREFERENCED_PARAMETER(TypeIndex);

    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = m_JackCount;
    return STATUS_SUCCESS;
}

//
// Copies the jack records, as many bytes as both the buffer and the records hold.
//
STDMETHODIMP_(NTSTATUS) CTerminalEntity::GetJackDescriptions(ULONG Size, PVOID Buffer,
                                                             ULONG TypeIndex)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(TypeIndex);

    // A terminal without jacks fails here, so callers check GetJackCount first.
    if (!Buffer || !Size || !m_Jacks || !m_JackCount) {
        return STATUS_INVALID_PARAMETER;
    }

    SIZE_T recordsSize = SIZE_T(m_JackCount) * sizeof(JackDescriptionRecord);
    // Copies the smaller of the two sizes. With three records and a Size of two records, two are
    // copied; a larger buffer receives only the three records and the rest is left untouched.
    SIZE_T copySize = (Size < recordsSize) ? Size : recordsSize;
    RtlCopyMemory(Buffer, m_Jacks, copySize);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CTerminalEntity::GetFeatureRecord(EngineInfo *Record)
{
    PAGED_CODE();

    if (!Record) {
        return STATUS_INVALID_PARAMETER;
    }
    *Record = m_FeatureRecord;
    return STATUS_SUCCESS;
}

NTSTATUS CInputTerminalEntity::Initialize(ULONG CategoryCount, const ULONG *Categories,
                                          ULONG JackCount, const JackDescriptionRecord *Jacks)
{
    PAGED_CODE();

    // An input terminal has no sources.
    return InitializeTerminal(0, NULL, CategoryCount, Categories, JackCount, Jacks);
}

NTSTATUS COutputTerminalEntity::Initialize(ULONG SourceId, ULONG CategoryCount,
                                           const ULONG *Categories, ULONG JackCount,
                                           const JackDescriptionRecord *Jacks)
{
    PAGED_CODE();

    // The single source id is passed as a one-element array.
    return InitializeTerminal(1, &SourceId, CategoryCount, Categories, JackCount, Jacks);
}

//
// The destructors are the classes' key functions: their tables live with the driver.
//
CInputTerminalEntity::~CInputTerminalEntity() {}
COutputTerminalEntity::~COutputTerminalEntity() {}
