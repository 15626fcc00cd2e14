// Usage: mono Example.exe INDEX-FILE [TAG ...]   (tags 0 to 63; tags 0 and 2 if none given)
// Warms an index file, prints the ten records that carry the most of the tags, and the
// statistics.
using System;
using System.Globalization;
using System.IO;
using Vantrel;

public static class Example {
    public static int Main(string[] args) { return Start(args, Console.Out, Console.Error); }

    public static int Start(string[] args, TextWriter output, TextWriter error) {
        if (args.Length < 1) {
            error.WriteLine("usage: Example INDEX-FILE [TAG ...]");
            return 2;
        }
        var tags = new int[args.Length - 1];
        for (int i = 1; i < args.Length; ++i) {
            if (!int.TryParse(args[i], NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture,
                              out tags[i - 1])) {
                error.WriteLine("'{0}' is not a tag number (tags are 0 to 63)", args[i]);
                return 2;
            }
        }
        ulong mask;
        try {
            mask = tags.Length > 0 ? Native.TagMask(tags) : Native.TagMask(0, 2);
        } catch (ArgumentOutOfRangeException e) {
            error.WriteLine(e.Message.Split('\n') [0].TrimEnd('\r'));
            return 2;
        }
        return Run(args[0], mask, 10, output);
    }

    public static int Run(string indexPath, ulong queryMask, uint maxResults, TextWriter output) {
        uint recordCount;
        Status status = Native.Warm(indexPath, out recordCount);
        if (status != Status.Ok) {
            output.WriteLine("warm failed: {0}", status);
            return 1;
        }
        output.WriteLine("{0}: {1} records", indexPath, recordCount);

        // Both arrays need room for maxResults entries, but no answer holds more results
        // than the file has records: a larger capacity only costs memory. (Nothing else in
        // this program can unload the file between the two calls.)
        uint capacity = Math.Min(maxResults, recordCount);
        var records = new uint[capacity];
        var scores = new uint[capacity];
        uint count;
        status = Native.TopTags(indexPath, queryMask, capacity, records, scores, out count);
        if (status != Status.Ok) {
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
