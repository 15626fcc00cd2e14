// The C# declarations against the real library: each check prints a line, and the exit
// code is the number of failed checks. Built with Vantrel.cs and Example.cs.
using System;
using System.IO;
using Vantrel;

public static class BindingTests
{
    static int failures;
    static string folder;

    static void Check(bool ok, string what)
    {
        Console.WriteLine("{0}: {1}", ok ? "ok" : "FAILED", what);
        if (!ok) ++failures;
    }

    // A valid index file: the 32-byte header, then one 24-byte record per mask.
    static string WriteIndex(string name, params ulong[] masks)
    {
        string path = Path.Combine(folder, name);
        using (var writer = new BinaryWriter(File.Create(path)))
        {
            writer.Write(0x58525456u);  // "VTRX"
            writer.Write(1u);
            writer.Write(0xAAAAAAAAAAAAAAAAUL);
            writer.Write((ulong)masks.Length);
            writer.Write(24u);
            writer.Write(0xBBBBBBBBu);
            foreach (ulong mask in masks)
            {
                writer.Write(new byte[16]);
                writer.Write(mask);
            }
        }
        return path;
    }

    static void Counters(ulong hits, ulong misses, ulong scanned, string what)
    {
        Check(Native.CacheHits() == hits && Native.CacheMisses() == misses &&
                  Native.RecordsScanned() == scanned,
              string.Format("{0}: counters {1}/{2}/{3}, expected {4}/{5}/{6}", what,
                            Native.CacheHits(), Native.CacheMisses(), Native.RecordsScanned(),
                            hits, misses, scanned));
    }

    static void WarmAndQuery()
    {
        Native.ClearCache();
        string path = WriteIndex("a.vtrx", 0x1, 0x5, 0x4, 0x7);
        uint recordCount = 99;
        Check(Native.Warm(path, out recordCount) == Status.Ok && recordCount == 4,
              "Warm reports the record count");
        Counters(0, 1, 0, "after Warm");

        var records = new uint[3];
        var scores = new uint[3];
        uint count;
        Check(Native.TopTags(path, 0x5, 3, records, scores, out count) == Status.Ok,
              "TopTags succeeds");
        Check(count == 3 && records[0] == 1 && scores[0] == 2 && records[1] == 3 &&
                  scores[1] == 2 && records[2] == 0 && scores[2] == 1,
              string.Format("TopTags ranks 1/2 3/2 0/1 (got {0} results)", count));
        Counters(1, 1, 4, "after TopTags");

        Native.ClearCache();
        Counters(0, 0, 0, "after ClearCache");
    }

    static void SixtyFourBitMask()
    {
        Native.ClearCache();
        string path = WriteIndex("high.vtrx", 1UL << 63, 1, (1UL << 63) | 1);
        var records = new uint[2];
        var scores = new uint[2];
        uint count;
        Check(Native.TopTags(path, 1UL << 63, 2, records, scores, out count) == Status.Ok &&
                  count == 2 && records[0] == 0 && records[1] == 2 && scores[0] == 1,
              "tag 63 reaches the library (a 64-bit mask)");
        Native.ClearCache();
    }

    static void NonAsciiPath()
    {
        Native.ClearCache();
        // A code point beyond the Basic Multilingual Plane: two UTF-16 units.
        string path = WriteIndex("donn\u00e9es-\U0001F600.vtrx", 1, 2);
        uint recordCount;
        Check(Native.Warm(path, out recordCount) == Status.Ok && recordCount == 2,
              "a non-ASCII path is passed as UTF-16");
        Native.ClearCache();
    }

    static void Failures()
    {
        Native.ClearCache();
        string path = WriteIndex("b.vtrx", 1);
        uint recordCount = 7;
        Check(Native.Warm(null, out recordCount) == Status.InvalidArgument,
              "a null path is InvalidArgument");
        Check(Native.Warm("", out recordCount) == Status.InvalidArgument && recordCount == 0,
              "an empty path is InvalidArgument, count 0");
        Check(Native.Warm(new string('x', 260), out recordCount) == Status.InvalidArgument,
              "a 260-unit path is InvalidArgument");
        recordCount = 7;
        Check(Native.Warm(Path.Combine(folder, "missing.vtrx"), out recordCount) ==
                      Status.IndexUnavailable &&
                  recordCount == 0,
              "a missing file is IndexUnavailable (5), count 0");
        var records = new uint[1];
        var scores = new uint[1];
        uint count = 7;
        Check(Native.TopTags(path, 0, 1, records, scores, out count) == Status.InvalidArgument &&
                  count == 7,
              "a query mask of 0 is InvalidArgument and writes nothing");
        Check(Native.TopTags(path, 1, 0, records, scores, out count) == Status.InvalidArgument,
              "a capacity of 0 is InvalidArgument");
        Counters(0, 0, 0, "after failures");
    }

    static void ExampleOutput()
    {
        Native.ClearCache();
        string path = WriteIndex("example.vtrx", 0x1, 0x5, 0x4, 0x7);
        var output = new StringWriter();
        int code = Example.Run(path, 0x5, 10, output);
        string expected = path + ": 4 records\n" + "record 1: score 2\n" + "record 3: score 2\n" +
                          "record 0: score 1\n" + "record 2: score 1\n" +
                          "hits 1, misses 1, records scanned 4\n";
        string got = output.ToString().Replace("\r\n", "\n");
        Check(code == 0 && got == expected, "the example prints its results:\n" + got);
        Native.ClearCache();
    }

    public static int Main()
    {
        folder = Path.Combine(Path.GetTempPath(), "vantrel-cs-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(folder);
        try
        {
            WarmAndQuery();
            SixtyFourBitMask();
            NonAsciiPath();
            Failures();
            ExampleOutput();
        }
        finally
        {
            Native.ClearCache();
            Directory.Delete(folder, true);
        }
        Console.WriteLine(failures == 0 ? "all checks passed" : failures + " checks failed");
        return failures;
    }
}
