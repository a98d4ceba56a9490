# ---------------------------------------------------------------------------------------------
# Worker processes: their command line, start, input lines, reads of their output and release

# One argument for the worker's command line, read back by the Windows rules (CommandLineToArgvW):
# enclosed in double quotes, a double quote inside escaped with a backslash, and the backslashes
# that stand before a double quote or before the closing quote doubled, so that no value can end
# the quoted argument early and add arguments of its own.
function Quote-Arg {
    param([string]$Value)
    $backslash = [char]92
    $quoted = New-Object System.Text.StringBuilder
    [void]$quoted.Append('"')
    $run = 0
    foreach ($c in $Value.ToCharArray()) {
        if ($c -eq $backslash) { $run++; continue }
        if ($c -eq [char]'"') {
            [void]$quoted.Append($backslash, 2 * $run + 1)
        } elseif ($run -gt 0) {
            [void]$quoted.Append($backslash, $run)
        }
        [void]$quoted.Append($c)
        $run = 0
    }
    if ($run -gt 0) { [void]$quoted.Append($backslash, 2 * $run) }
    [void]$quoted.Append('"')
    return $quoted.ToString()
}

# The command line of a worker: the configuration on standard input ("-config -"), the user name
# (trimmed) and the mode's flags.
function Get-T31WorkerArguments {
    param([string]$User, [string[]]$Mode)
    return (@('-config', '-', '-user', (Quote-Arg $User.Trim())) + $Mode) -join ' '
}

# The first lines of a worker: the configuration the window holds, then the password.
function Write-T31WorkerStart {
    param($Writer, [string]$Config, [string]$Password)
    if ([string]::IsNullOrEmpty($Config)) { throw 'No client configuration for the worker.' }
    Write-T31WorkerLine $Writer $Config
    Write-T31WorkerLine $Writer $Password
}

# Starts a worker: the executable's folder as working directory, no shell, no window, all three
# standard streams redirected, output and error read as UTF-8, input written through a UTF-8
# writer without byte-order mark whose lines end with CR LF. Returns the process and that writer.
# $Executable is the program to start: the executable unless the connect worker's test stand-in.
function New-ClientProcess {
    param([string]$Arguments, [string]$Executable = $script:exePath)
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = $Executable
    $info.Arguments = $Arguments
    $info.WorkingDirectory = [System.IO.Path]::GetDirectoryName($script:exePath)
    $info.UseShellExecute = $false
    $info.CreateNoWindow = $true
    $info.RedirectStandardInput = $true
    $info.RedirectStandardOutput = $true
    $info.RedirectStandardError = $true
    $info.StandardOutputEncoding = $script:T31Utf8
    $info.StandardErrorEncoding = $script:T31Utf8
    $process = [System.Diagnostics.Process]::Start($info)
    # Process.StandardInput writes the console's code page; write the pipe through UTF-8 instead
    # (and close it through this writer only).
    $writer = New-Object System.IO.StreamWriter($process.StandardInput.BaseStream, $script:T31Utf8)
    $writer.NewLine = "`r`n"
    return [pscustomobject]@{ Process = $process; Input = $writer }
}

# Writes one line to a worker. A line break inside would reach the worker as a further command,
# so such a line is refused.
function Write-T31WorkerLine {
    param($Writer, [string]$Text)
    if ($Text.IndexOf([char]13) -ge 0 -or $Text.IndexOf([char]10) -ge 0) { throw 'A line for the worker must not contain a line break.' }
    $Writer.Write($Text + "`r`n")
}

# The line of a completed read; null when the stream has ended or the read failed.
function Get-T31TaskLine {
    param($Task)
    try { return $Task.Result } catch { return $null }
}

# The text of a completed read to the end; a failed read gives its error text.
function Get-T31TaskText {
    param($Task)
    try { return [string]$Task.Result } catch { return (Get-T31ErrorText $_) }
}

function Test-T31Exited {
    param($Process)
    try { return [bool]$Process.HasExited } catch { return $true }
}

function Close-T31WorkerInput {
    param($Writer)
    if ($null -eq $Writer) { return }
    try { $Writer.Close() } catch { }
}

# Releases a worker whose output has been read to the end: its input, its output pipes (which the
# process object leaves open once they were read directly) and the process.
function Remove-T31Worker {
    param($Process, $Writer)
    Close-T31WorkerInput $Writer
    try { $Process.StandardOutput.Close() } catch { }
    try { $Process.StandardError.Close() } catch { }
    try { $Process.Dispose() } catch { }
}

# Disposes the retired workers that have ended.
function Remove-T31EndedWorkers {
    foreach ($worker in @($script:retired)) {
        if (Test-T31Exited $worker) {
            try { $worker.Dispose() } catch { }
            [void]$script:retired.Remove($worker)
        }
    }
}
