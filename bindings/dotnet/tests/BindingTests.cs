// The C# declarations against the real library: each check prints a line, and the exit
// code is the number of failed checks. Built with Vantrel.cs and Example.cs.
using System;
using System.IO;
using Vantrel;

public static class BindingTests {
    static int failures;
    static string folder;

    static void Check(bool ok, string what) {
        Console.WriteLine("{0}: {1}", ok ? "ok" : "FAILED", what);
        if (!ok)
            ++failures;
    }

    // A valid index file: the 32-byte header, then one 24-byte record per mask.
    static string WriteIndex(string name, params ulong[] masks) {
        string path = Path.Combine(folder, name);
        using (var writer = new BinaryWriter(File.Create(path))) {
            writer.Write(0x58525456u);  // "VTRX"
            writer.Write(1u);
            writer.Write(0xAAAAAAAAAAAAAAAAUL);
            writer.Write((ulong)masks.Length);
            writer.Write(24u);
            writer.Write(0xBBBBBBBBu);
            foreach (ulong mask in masks) {
                writer.Write(new byte[16]);
                writer.Write(mask);
            }
        }
        return path;
    }

    static void Counters(ulong hits, ulong misses, ulong scanned, string what) {
        Check(Native.CacheHits() == hits && Native.CacheMisses() == misses &&
                  Native.RecordsScanned() == scanned,
              string.Format("{0}: counters {1}/{2}/{3}, expected {4}/{5}/{6}", what,
                            Native.CacheHits(), Native.CacheMisses(), Native.RecordsScanned(), hits,
                            misses, scanned));
    }

    static void WarmAndQuery() {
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

    static void SixtyFourBitMask() {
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

    static void NonAsciiPath() {
        Native.ClearCache();
        // A code point beyond the Basic Multilingual Plane: two UTF-16 units.
        string path = WriteIndex("donn\u00e9es-\U0001F600.vtrx", 1, 2);
        uint recordCount;
        Check(Native.Warm(path, out recordCount) == Status.Ok && recordCount == 2,
              "a non-ASCII path is passed as UTF-16");
        Native.ClearCache();
    }

    static void Failures() {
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

    // What the binding refuses never reaches the library: each path would name a file that
    // exists once cut at its NUL, and each array is shorter than the capacity given.
    static void Refusals() {
        Native.ClearCache();
        string path = WriteIndex("a.vtrx", 0x1, 0x5);
        uint recordCount = 7;
        foreach (string cut in new[] { path + "\0b", path + "\0", "\0" + path }) {
            Check(Native.Warm(cut, out recordCount) == Status.InvalidArgument && recordCount == 0,
                  "Warm refuses a path with a NUL: " + cut.Replace("\0", "\\0"));
            uint count = 7;
            Check(Native.TopTags(cut, 1, 2, new uint[2], new uint[2], out count) ==
                          Status.InvalidArgument &&
                      count == 0,
                  "TopTags refuses a path with a NUL: " + cut.Replace("\0", "\\0"));
        }
        var cases = new[] {
            // maxResults, records' length, scores' length
            new uint[] { 3, 2, 3 },
            new uint[] { 3, 3, 2 },
            new uint[] { uint.MaxValue, 1, 1 },
            new uint[] { 1, 0, 1 },
        };
        foreach (uint[] c in cases) {
            uint count = 7;
            Check(Native.TopTags(path, 1, c[0], new uint[c[1]], new uint[c[2]], out count) ==
                          Status.InvalidArgument &&
                      count == 0,
                  string.Format("TopTags refuses maxResults {0} with arrays of {1} and {2}", c[0],
                                c[1], c[2]));
        }
        Counters(0, 0, 0, "after refusals");
        {
            var records = new uint[5];
            var scores = new uint[5];
            uint count;
            Check(Native.TopTags(path, 1, 2, records, scores, out count) == Status.Ok &&
                      count == 2 && records[1] == 1,
                  "arrays longer than maxResults are fine");
        }
        Native.ClearCache();
    }

    static void TagMasks() {
        Check(Native.TagMask(0) == 1 && Native.TagMask(63) == 1UL << 63 &&
                  Native.TagMask(0, 2, 2) == 5 && Native.TagMask() == 0,
              "TagMask sets one bit per tag");
        foreach (int tag in new[] { 64, 66, -1, int.MinValue, int.MaxValue }) {
            string message = null;
            try {
                Native.TagMask(1, tag);
            } catch (ArgumentOutOfRangeException e) {
                message = e.Message;
            }
            Check(message != null &&
                      message.StartsWith(string.Format("tag {0} is not in 0 to 63", tag)),
                  string.Format("TagMask refuses tag {0}: {1}", tag, message));
        }
    }

    static void ExampleArguments() {
        Native.ClearCache();
        string path = WriteIndex("args.vtrx", 0x1, 1UL << 63, 0x4);
        var cases = new[] {
            // arguments, exit code, standard output, standard error
            new[] { "64", "2", "", "tag 64 is not in 0 to 63\n" },
            new[] { "-1", "2", "", "tag -1 is not in 0 to 63\n" },
            new[] { "0", "x", "2", "", "'x' is not a tag number (tags are 0 to 63)\n" },
            new[] { "63", "0",
                    path + ": 3 records\nrecord 1: score 1\n" +
                        "hits 1, misses 1, records scanned 3\n",
                    "" },
        };
        foreach (string[] c in cases) {
            Native.ClearCache();
            var tags = new string[c.Length - 3];
            Array.Copy(c, tags, tags.Length);
            var args = new string[tags.Length + 1];
            args[0] = path;
            tags.CopyTo(args, 1);
            var output = new StringWriter();
            var error = new StringWriter();
            int code = Example.Start(args, output, error);
            string got = string.Format("{0}|{1}|{2}", code, output.ToString().Replace("\r\n", "\n"),
                                       error.ToString().Replace("\r\n", "\n"));
            string expected =
                string.Format("{0}|{1}|{2}", c[c.Length - 3], c[c.Length - 2], c[c.Length - 1]);
            Check(got == expected, string.Format("Example {0}: {1}", string.Join(" ", tags), got));
        }
        Native.ClearCache();
    }

    static void ExampleOutput() {
        Native.ClearCache();
        string path = WriteIndex("example.vtrx", 0x1, 0x5, 0x4, 0x7);
        var output = new StringWriter();
        int code = Example.Run(path, 0x5, 10, output);
        string expected = path + ": 4 records\n" + "record 1: score 2\n" + "record 3: score 2\n" +
                          "record 0: score 1\n" + "record 2: score 1\n" +
                          "hits 1, misses 1, records scanned 4\n";
        string got = output.ToString().Replace("\r\n", "\n");
        Check(code == 0 && got == expected, "the example prints its results:\n" + got);

        // Room for uint.MaxValue results would be 32 GiB; the answer is the same as for 10.
        Native.ClearCache();
        output = new StringWriter();
        code = Example.Run(path, 0x5, uint.MaxValue, output);
        got = output.ToString().Replace("\r\n", "\n");
        Check(code == 0 && got == expected, "the example bounds a huge maxResults:\n" + got);
        Native.ClearCache();
    }

    public static int Main() {
        folder = Path.Combine(Path.GetTempPath(), "vantrel-cs-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(folder);
        try {
            WarmAndQuery();
            SixtyFourBitMask();
            NonAsciiPath();
            Failures();
            Refusals();
            TagMasks();
            ExampleArguments();
            ExampleOutput();
        } finally {
            Native.ClearCache();
            Directory.Delete(folder, true);
        }
        Console.WriteLine(failures == 0 ? "all checks passed" : failures + " checks failed");
        return failures;
    }
}
