# ---------------------------------------------------------------------------------------------
# The connection: the connect worker, its lines, the stop lines among them, and its end

# An exit's "id" in decimal; anything that is not an integer fails here instead of reaching the
# command line.
function Format-T31ExitId {
    param($Id)
    $invariant = [System.Globalization.CultureInfo]::InvariantCulture
    return [long]::Parse([string]$Id, [System.Globalization.NumberStyles]::AllowLeadingSign, $invariant).ToString($invariant)
}

# True when the window runs under Wine: Wine's registry has this key, and on Windows only an
# administrator could create it.
function Test-T31UnderWine {
    return (Test-Path -LiteralPath 'HKLM:\Software\Wine')
}

# The program of the connect worker: the executable itself. For a test run of the window under
# Wine, where no connection can be made (no Wintun, no Windows network commands), $TestExecutable
# (the variable T31_GUI_TEST_CONNECT_EXE) names a stand-in that speaks the worker's lines. Anywhere
# else it is ignored: the window runs with administrator rights, and a variable that anyone can
# set for the user must not choose the program it starts.
function Get-T31ConnectExe {
    param([string]$Executable, [string]$TestExecutable)
    if ([string]::IsNullOrEmpty($TestExecutable)) { return $Executable }
    if (-not (Test-T31UnderWine)) { return $Executable }
    return $TestExecutable
}

# The fragment of a connect worker's line that ends the connection, or empty.
function Get-T31StopFragment {
    param([string]$Line)
    foreach ($fragment in $script:T31StopFragments) {
        if ($Line.Contains($fragment)) { return $fragment }
    }
    return ''
}

# A connect worker's line as the window shows it: the worker speaks to a console user, who
# disconnects with Ctrl+C; a window user has the Disconnect button.
function ConvertTo-T31WindowLine {
    param([string]$Line)
    return $Line.Replace('按 Ctrl+C 断开。', '点击“断开”即可断开连接。')
}

# The status after the connect worker has ended.
function Get-T31FinalStatus {
    param([string]$StopReason, [int]$ExitCode)
    if (-not [string]::IsNullOrEmpty($StopReason)) { return $StopReason }
    if ($ExitCode -eq 0) { return '已断开' }
    return '连接失败，请查看日志'
}

# One line of the connect worker, from either stream.
function Invoke-T31ConnectLine {
    param([string]$Line)
    if ($Line.StartsWith($script:T31AccountTag, [System.StringComparison]::Ordinal)) {
        try { Render-Account (ConvertFrom-T31JsonLine $Line.Substring($script:T31AccountTag.Length)) } catch { }
        return
    }
    Add-T31LogLine $script:logBox (Translate-Message (ConvertTo-T31WindowLine $Line))
    if ($Line.Contains('虚拟网卡已连接')) { $script:statusSource = '已连接' }
    if ((Get-T31StopFragment $Line) -ne '') {
        $script:stopReason = $Line.Trim()
        $script:statusSource = $script:stopReason
    }
}

# At most 40 lines of one stream of the connect worker; returns the pending read, or null once
# the stream has ended.
function Receive-T31ConnectStream {
    param($Pending, $Reader)
    $taken = 0
    while ($null -ne $Pending -and $taken -lt 40 -and $Pending.IsCompleted) {
        $line = Get-T31TaskLine $Pending
        if ($null -eq $line) { return $null }
        $taken++
        Invoke-T31ConnectLine $line
        $Pending = $Reader.ReadLineAsync()
    }
    return $Pending
}

function Receive-T31ConnectOutput {
    $script:outLine = Receive-T31ConnectStream $script:outLine $script:proc.StandardOutput
    $script:errLine = Receive-T31ConnectStream $script:errLine $script:proc.StandardError
    if ($null -eq $script:outLine -and $null -eq $script:errLine -and (Test-T31Exited $script:proc)) {
        $exitCode = 1
        try { $exitCode = $script:proc.ExitCode } catch { }
        $script:statusSource = Get-T31FinalStatus $script:stopReason $exitCode
        Remove-T31Worker $script:proc $script:procInput
        $script:proc = $null
        $script:procInput = $null
        Update-Controls
        if ($script:closeAfterDisconnect) { $script:form.Close() }
    }
}

function Invoke-T31Connect {
    $index = $script:exitList.SelectedIndex
    if ($null -ne $script:proc -or -not $script:authenticated -or $index -lt 0 -or $index -ge @($script:proxyItems).Count) { return }
    $script:statusSource = '正在检测出口并建立 VPN…'
    $script:logBox.Text = ''
    $script:stopReason = ''
    try {
        $mode = @('-proxy', (Format-T31ExitId $script:proxyItems[$index].id), '-gui-worker')
        $worker = New-ClientProcess (Get-T31WorkerArguments -User $script:userBox.Text -Mode $mode) $script:connectExePath
        $script:proc = $worker.Process
        $script:procInput = $worker.Input
        $script:outLine = $worker.Process.StandardOutput.ReadLineAsync()
        $script:errLine = $worker.Process.StandardError.ReadLineAsync()
        Write-T31WorkerStart $worker.Input $script:workerConfig $script:passwordText
        $worker.Input.Flush()
    } catch {
        $script:statusSource = '无法启动客户端'
        $script:logBox.Text = Translate-Message (Get-T31ErrorText $_)
    }
    Update-Controls
}

# Asks the connect worker to disconnect; true when one was running.
function Request-T31Disconnect {
    if ($null -eq $script:proc -or (Test-T31Exited $script:proc)) { return $false }
    try {
        Write-T31WorkerLine $script:procInput 'disconnect'
        $script:procInput.Flush()
    } catch {
    }
    $script:statusSource = '正在安全断开…'
    return $true
}
