// What the MCP benchmarks compute their figures with: percentiles of samples, elapsed time, and a
// process's own figures from /proc.
import { readFileSync } from 'node:fs';

export function percentile(sorted, p) {
    return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

export const median = values => percentile([...values].sort((a, b) => a - b), 50);

// Milliseconds since `started`, a process.hrtime.bigint().
export const since = started => Number(process.hrtime.bigint() - started) / 1e6;

// A number field of /proc/PID/status ("VmRSS" in KiB, "Threads"), or 0 once the process is gone.
export function procStatus(pid, field) {
    try {
        return Number(new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
    } catch {
        return 0;
    }
}

export const rssMiB = pid => (procStatus(pid, 'VmRSS') / 1024).toFixed(1);
