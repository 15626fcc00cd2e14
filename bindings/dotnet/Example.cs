// Usage: mono Example.exe INDEX-FILE [TAG ...]   (tags 0 to 63; tags 0 and 2 if none given)
// Warms an index file, prints the ten records that carry the most of the tags, and the
// statistics.
using System;
using System.IO;
using Vantrel;

public static class Example
{
    public static int Main(string[] args)
    {
        if (args.Length < 1)
        {
            Console.Error.WriteLine("usage: Example INDEX-FILE [TAG ...]");
            return 2;
        }
        ulong mask = 0;
        for (int i = 1; i < args.Length; ++i) mask |= 1UL << int.Parse(args[i]);
        return Run(args[0], args.Length > 1 ? mask : 0x5, 10, Console.Out);
    }

    public static int Run(string indexPath, ulong queryMask, uint maxResults, TextWriter output)
    {
        uint recordCount;
        Status status = Native.Warm(indexPath, out recordCount);
        if (status != Status.Ok)
        {
            output.WriteLine("warm failed: {0}", status);
            return 1;
        }
        output.WriteLine("{0}: {1} records", indexPath, recordCount);

        // Both arrays need room for maxResults entries.
        var records = new uint[maxResults];
        var scores = new uint[maxResults];
        uint count;
        status = Native.TopTags(indexPath, queryMask, maxResults, records, scores, out count);
        if (status != Status.Ok)
        {
            output.WriteLine("query failed: {0}", status);
            return 1;
        }
        for (uint i = 0; i < count; ++i)
            output.WriteLine("record {0}: score {1}", records[i], scores[i]);
        output.WriteLine("hits {0}, misses {1}, records scanned {2}", Native.CacheHits(),
                         Native.CacheMisses(), Native.RecordsScanned());
        return 0;
    }
}
