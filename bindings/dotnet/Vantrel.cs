// P/Invoke declarations of the Vantrel library's six exports (vantrel.h documents each).
//
// The library name is "vantrel", lower case, on every platform: Linux file names are
// case-sensitive and the Linux build is libvantrel.so, which Mono and .NET find from
// "vantrel"; Windows file names are not, so "vantrel" also loads Vantrel.dll.
using System.Runtime.InteropServices;

namespace Vantrel
{
    /// <summary>Result of Warm and TopTags. 2, 3 and 4 are never returned.</summary>
    public enum Status : int
    {
        /// <summary>Success: every output written on success has been written.</summary>
        Ok = 0,
        /// <summary>A null path or output, a query mask or capacity of 0, or a path that is
        /// empty or 260 UTF-16 units long or longer.</summary>
        InvalidArgument = 1,
        /// <summary>The index file cannot be opened, mapped or validated, or another thread
        /// evicted it meanwhile (calling again may succeed).</summary>
        IndexUnavailable = 5,
    }

    /// <summary>The exports, one to one. Every method may be called from any thread.</summary>
    public static class Native
    {
        public const string Library = "vantrel";

        /// <summary>Loads an index file ahead of use (or finds it cached) and reports its
        /// record count; 0 on every failure after the argument checks.</summary>
        [DllImport(Library, EntryPoint = "Vantrel_Warm", CallingConvention = CallingConvention.Cdecl,
                   CharSet = CharSet.Unicode, ExactSpelling = true)]
        public static extern Status Warm([MarshalAs(UnmanagedType.LPWStr)] string indexPath,
                                         out uint recordCount);

        /// <summary>The records that carry the most of the tags in queryMask (bit k asks for
        /// tag k), best first, then lowest ordinal: records[i] and scores[i] for i below
        /// count. Both arrays must hold at least maxResults entries.</summary>
        [DllImport(Library, EntryPoint = "Vantrel_TopTags",
                   CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Unicode,
                   ExactSpelling = true)]
        public static extern Status TopTags([MarshalAs(UnmanagedType.LPWStr)] string indexPath,
                                            ulong queryMask, uint maxResults,
                                            [Out] uint[] records, [Out] uint[] scores,
                                            out uint count);

        /// <summary>Unloads every cached index file and resets the three counters.</summary>
        [DllImport(Library, EntryPoint = "Vantrel_ClearCache",
                   CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void ClearCache();

        /// <summary>Calls that found their path already cached.</summary>
        [DllImport(Library, EntryPoint = "Vantrel_CacheHits",
                   CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern ulong CacheHits();

        /// <summary>Successful loads of an index file.</summary>
        [DllImport(Library, EntryPoint = "Vantrel_CacheMisses",
                   CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern ulong CacheMisses();

        /// <summary>Records examined by successful TopTags calls.</summary>
        [DllImport(Library, EntryPoint = "Vantrel_RecordsScanned",
                   CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern ulong RecordsScanned();
    }
}
