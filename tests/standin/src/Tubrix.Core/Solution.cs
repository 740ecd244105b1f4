using System;
using System.Reflection;
using StandIn.Control;

namespace Valtren.Tubrix.Core
{
    public class Solution : IDisposable
    {
        readonly object gate = new object();
        int disposeCount;

        // The solvers live in assemblies that depend on this one, so their
        // result is read by name.
        public Solution(object owner, object solver)
        {
            HostLog.Call("Solution.ctor", owner, solver);
            if (solver == null) throw new ArgumentNullException("solver");
            Owner = owner;
            Solver = solver;
            PropertyInfo p = solver.GetType().GetProperty("ResultText");
            if (p == null) throw new ArgumentException("not a solver: " + solver.GetType().FullName, "solver");
            Result = (string)p.GetValue(solver, null);
        }

        public object Owner { get; private set; }
        public object Solver { get; private set; }

        // Result text of the solver's last Run (null if it never ran).
        public string Result { get; private set; }

        public bool IsDisposed { get { lock (gate) return disposeCount > 0; } }
        public int DisposeCount { get { lock (gate) return disposeCount; } }

        public void Dispose()
        {
            HostLog.Call("Solution.Dispose");
            lock (gate) disposeCount++;
        }
    }
}
