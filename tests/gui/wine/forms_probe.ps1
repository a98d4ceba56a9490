# A small Windows Forms window that checks PowerShell for Windows under Wine on its own, apart from
# the launcher (tests/gui/wine/smoke_test). A click on its button writes what the window saw, as
# JSON, to the file named by T31_PROBE_OUT, and closes it.
$ErrorActionPreference = 'Stop'
Add-Type -AssemblyName System.Windows.Forms
Add-Type -AssemblyName System.Drawing
[System.Windows.Forms.Application]::EnableVisualStyles()

$form = New-Object System.Windows.Forms.Form
$form.Text = 't31 probe'
$form.ClientSize = New-Object System.Drawing.Size(560, 200)
$form.StartPosition = [System.Windows.Forms.FormStartPosition]::CenterScreen

$label = New-Object System.Windows.Forms.Label
$label.Name = 'probeLabel'
$label.AutoSize = $false
$label.Text = '中文 · 日本語 · العربية · हिन्दी'
$label.Font = New-Object System.Drawing.Font('Microsoft YaHei UI', 14)
$label.SetBounds(20, 15, 520, 40)
$form.Controls.Add($label)

$box = New-Object System.Windows.Forms.TextBox
$box.Name = 'probeBox'
$box.SetBounds(20, 70, 520, 30)
$form.Controls.Add($box)

$note = New-Object System.Windows.Forms.TextBox
$note.Name = 'probeNote'
$note.Multiline = $true
$note.ReadOnly = $true
$note.Text = $label.Text
$note.SetBounds(290, 115, 250, 30)
$form.Controls.Add($note)

$choice = New-Object System.Windows.Forms.ComboBox
$choice.Name = 'probeChoice'
$choice.DropDownStyle = [System.Windows.Forms.ComboBoxStyle]::DropDownList
[void]$choice.Items.AddRange(@('one', 'two', 'three'))
$choice.SelectedIndex = 1
$choice.SetBounds(20, 115, 250, 30)
$form.Controls.Add($choice)

$button = New-Object System.Windows.Forms.Button
$button.Name = 'probeButton'
$button.Text = 'Done'
$button.SetBounds(400, 150, 140, 36)
$button.Add_Click({
    $facts = [ordered]@{
        text = $box.Text
        choice = [string]$choice.SelectedItem
        writeXorExecute = [Environment]::GetEnvironmentVariable('DOTNET_EnableWriteXorExecute')
        version = $PSVersionTable.PSVersion.ToString()
        home = $PSHOME
    }
    [System.IO.File]::WriteAllText($env:T31_PROBE_OUT, (ConvertTo-Json $facts), (New-Object System.Text.UTF8Encoding($false)))
    $form.Close()
})
$form.Controls.Add($button)
[void]$form.ShowDialog()
