using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Text;

namespace Valtren.SDK
{
    // Just enough JSON for the settings files and the inspector output; kept
    // here so the host needs nothing beyond the core libraries.
    // Objects -> Dictionary<string,object>, arrays -> List<object>,
    // integers -> int (long when too big), other numbers -> double.
    internal sealed class MiniJson
    {
        readonly string s;
        int i;

        MiniJson(string text) { s = text; }

        public static object Parse(string text)
        {
            var p = new MiniJson(text ?? "");
            if (p.s.Length > 0 && p.s[0] == '\uFEFF') p.i = 1;
            object v = p.Value();
            p.Ws();
            if (p.i != p.s.Length) throw p.Error("trailing characters");
            return v;
        }

        Exception Error(string what)
        {
            return new InvalidDataException("bad JSON at offset " + i + ": " + what);
        }

        void Ws()
        {
            while (i < s.Length && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) i++;
        }

        object Value()
        {
            Ws();
            if (i >= s.Length) throw Error("unexpected end");
            char c = s[i];
            if (c == '{') return Obj();
            if (c == '[') return Arr();
            if (c == '"') return Str();
            if (Take("true")) return true;
            if (Take("false")) return false;
            if (Take("null")) return null;
            if (c == '-' || (c >= '0' && c <= '9')) return Num();
            throw Error("unexpected '" + c + "'");
        }

        bool Take(string word)
        {
            if (string.CompareOrdinal(s, i, word, 0, word.Length) != 0) return false;
            i += word.Length;
            return true;
        }

        Dictionary<string, object> Obj()
        {
            var d = new Dictionary<string, object>(StringComparer.Ordinal);
            i++;
            Ws();
            if (i < s.Length && s[i] == '}') { i++; return d; }
            while (true)
            {
                Ws();
                if (i >= s.Length || s[i] != '"') throw Error("expected a member name");
                string k = Str();
                Ws();
                if (i >= s.Length || s[i] != ':') throw Error("expected ':'");
                i++;
                d[k] = Value();
                Ws();
                if (i < s.Length && s[i] == ',') { i++; continue; }
                if (i < s.Length && s[i] == '}') { i++; return d; }
                throw Error("expected ',' or '}'");
            }
        }

        List<object> Arr()
        {
            var l = new List<object>();
            i++;
            Ws();
            if (i < s.Length && s[i] == ']') { i++; return l; }
            while (true)
            {
                l.Add(Value());
                Ws();
                if (i < s.Length && s[i] == ',') { i++; continue; }
                if (i < s.Length && s[i] == ']') { i++; return l; }
                throw Error("expected ',' or ']'");
            }
        }

        string Str()
        {
            var sb = new StringBuilder();
            i++;
            while (true)
            {
                if (i >= s.Length) throw Error("unterminated string");
                char c = s[i++];
                if (c == '"') return sb.ToString();
                if (c != '\\') { sb.Append(c); continue; }
                if (i >= s.Length) throw Error("unterminated escape");
                char e = s[i++];
                switch (e)
                {
                    case '"': sb.Append('"'); break;
                    case '\\': sb.Append('\\'); break;
                    case '/': sb.Append('/'); break;
                    case 'b': sb.Append('\b'); break;
                    case 'f': sb.Append('\f'); break;
                    case 'n': sb.Append('\n'); break;
                    case 'r': sb.Append('\r'); break;
                    case 't': sb.Append('\t'); break;
                    case 'u':
                        if (i + 4 > s.Length) throw Error("short \\u escape");
                        sb.Append((char)int.Parse(s.Substring(i, 4), NumberStyles.HexNumber, CultureInfo.InvariantCulture));
                        i += 4;
                        break;
                    default: throw Error("bad escape");
                }
            }
        }

        object Num()
        {
            int start = i;
            if (s[i] == '-') i++;
            while (i < s.Length && "0123456789+-.eE".IndexOf(s[i]) >= 0) i++;
            string t = s.Substring(start, i - start);
            int iv; long lv; double dv;
            if (int.TryParse(t, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out iv)) return iv;
            if (long.TryParse(t, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out lv)) return lv;
            if (double.TryParse(t, NumberStyles.Float, CultureInfo.InvariantCulture, out dv)) return dv;
            throw Error("bad number '" + t + "'");
        }

        public static string Quote(string v)
        {
            var sb = new StringBuilder("\"");
            foreach (char c in v)
            {
                switch (c)
                {
                    case '"': sb.Append("\\\""); break;
                    case '\\': sb.Append("\\\\"); break;
                    case '\n': sb.Append("\\n"); break;
                    case '\r': sb.Append("\\r"); break;
                    case '\t': sb.Append("\\t"); break;
                    default:
                        if (c < ' ') sb.Append("\\u").Append(((int)c).ToString("x4", CultureInfo.InvariantCulture));
                        else sb.Append(c);
                        break;
                }
            }
            return sb.Append('"').ToString();
        }
    }
}
