// P/Invoke declarations of the Vantrel library's six exports (vantrel.h documents each),
// and what the binding refuses before the library sees it: a path that would reach it cut
// short at a NUL, arrays shorter than the capacity the library is told, tags beyond 0-63.
//
// The library name is "vantrel", lower case, on every platform: Linux file names are
// case-sensitive and the Linux build is libvantrel.so, which Mono and .NET find from
// "vantrel"; Windows file names are not, so "vantrel" also loads Vantrel.dll.
using System;
using System.Runtime.InteropServices;

namespace Vantrel {
    /// <summary>Result of Warm and TopTags. 2, 3 and 4 are never returned.</summary>
    public enum Status : int {
        /// <summary>Success: every output written on success has been written.</summary>
        Ok = 0,
        /// <summary>A null path or output, a query mask or capacity of 0, or a path that is
        /// empty or 260 UTF-16 units long or longer. From the binding itself: a path that
        /// holds a NUL, or an output array shorter than maxResults.</summary>
        InvalidArgument = 1,
        /// <summary>The index file cannot be opened, mapped or validated, or another thread
        /// evicted it meanwhile (calling again may succeed).</summary>
        IndexUnavailable = 5,
    }

    /// <summary>The exports, one to one, and TagMask. Every method may be called from any
    /// thread.</summary>
    public static class Native {
        public const string Library = "vantrel";

        /// <summary>Loads an index file ahead of use (or finds it cached) and reports its
        /// record count; 0 on every failure after the argument checks. A path that holds a
        /// NUL is InvalidArgument with a count of 0, and the library is not called.</summary>
        public static Status Warm(string indexPath, out uint recordCount) {
            if (HoldsNul(indexPath)) {
                recordCount = 0;
                return Status.InvalidArgument;
            }
            return WarmExport(indexPath, out recordCount);
        }

        /// <summary>The records that carry the most of the tags in queryMask (bit k asks for
        /// tag k), best first, then lowest ordinal: records[i] and scores[i] for i below
        /// count. Both arrays must hold at least maxResults entries: shorter ones, like a
        /// path that holds a NUL, are InvalidArgument with a count of 0, and the library is
        /// not called. No answer is longer than the file's record count (Warm reports it),
        /// so arrays of that length are always enough.</summary>
        public static Status TopTags(string indexPath, ulong queryMask, uint maxResults,
                                     uint[] records, uint[] scores, out uint count) {
            if (HoldsNul(indexPath) || Shorter(records, maxResults) ||
                Shorter(scores, maxResults)) {
                count = 0;
                return Status.InvalidArgument;
            }
            return TopTagsExport(indexPath, queryMask, maxResults, records, scores, out count);
        }

        /// <summary>The query mask that asks for the given tags; no tags give 0, which the
        /// library refuses. A tag outside 0 to 63 throws ArgumentOutOfRangeException: a
        /// shift by it would wrap round to another tag.</summary>
        public static ulong TagMask(params int[] tags) {
            ulong mask = 0;
            foreach (int tag in tags) {
                if (tag < 0 || tag > 63)
                    throw new ArgumentOutOfRangeException(
                        "tags", tag, string.Format("tag {0} is not in 0 to 63", tag));
                mask |= 1UL << tag;
            }
            return mask;
        }

        // The marshaller passes a string up to its first NUL: the library would open another
        // file than the one named.
        static bool HoldsNul(string path) { return path != null && path.IndexOf('\0') >= 0; }

        // A null array reaches the library as a null pointer, which it refuses itself.
        static bool Shorter(uint[] array, uint length) {
            return array != null && (uint)array.Length < length;
        }

        [DllImport(Library, EntryPoint = "Vantrel_Warm",
                   CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Unicode,
                   ExactSpelling = true)]
        static extern Status WarmExport([MarshalAs(UnmanagedType.LPWStr)] string indexPath,
                                        out uint recordCount);

        [DllImport(Library, EntryPoint = "Vantrel_TopTags",
                   CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Unicode,
                   ExactSpelling = true)]
        static extern Status TopTagsExport([MarshalAs(UnmanagedType.LPWStr)] string indexPath,
                                           ulong queryMask, uint maxResults, [Out] uint[] records,
                                           [Out] uint[] scores, out uint count);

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
